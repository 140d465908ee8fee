// The group state machine (RFC 9420 sections 11, 12, 14, 15): one member's view of one group in
// one epoch, advanced by its own and others' commits.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "framing/framing.h"
#include "messages/key_package.h"
#include "messages/mls_message.h"
#include "messages/proposal.h"
#include "messages/welcome.h"
#include "schedule/group_context.h"
#include "schedule/key_schedule.h"
#include "schedule/secret_tree.h"
#include "tree/treekem.h"

namespace mls {

struct GroupOptions {
  const Clock* clock = nullptr;  // key package and leaf lifetimes are checked when set
  uint64_t max_lifetime = 0;     // longest accepted key package lifetime in seconds (0: any)
  RatchetLimits ratchet_limits;
  size_t padding_block = 32;
  bool encrypt_handshake = false;     // send proposals and commits as PrivateMessage
  uint32_t resumption_psk_epochs = 32;  // past epochs whose resumption PSK is kept
  // Past epochs whose application messages can still be decrypted (late or reordered delivery);
  // their keys are kept that much longer.
  uint32_t past_epochs = 2;
};

// External pre-shared keys by psk_id.
using PskStore = std::map<Bytes, Bytes>;

// Own identity in a group: the leaf it publishes and the keys behind it.
struct MemberIdentity {
  Credential credential;
  Bytes signature_priv;
  Bytes signature_pub;
  Capabilities capabilities = Capabilities::defaults();
  ExtensionList leaf_extensions;
};

struct CommitOptions {
  std::vector<Proposal> proposals;  // sent by value
  // The key packages of the Adds in `proposals` passed validate_key_package just before (their
  // signatures are not verified a second time; every other check still runs).
  bool key_package_signatures_verified = false;
  bool include_pending = true;      // also commit the valid proposals received this epoch, by reference
  bool force_path = true;           // send an UpdatePath even when none is required
  bool ratchet_tree_in_welcome = true;
  // Overrides GroupOptions::encrypt_handshake for this commit.
  std::optional<bool> encrypt_handshake;
  bool external_pub_in_group_info = true;
  ExtensionList group_info_extensions;  // further GroupInfo extensions (such as GREASE)
  Bytes authenticated_data;
};

struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;  // when the commit adds members
  GroupInfo group_info;               // of the new epoch, signed
};

struct ProcessedMessage {
  ContentType type = ContentType::application;
  uint64_t epoch = 0;  // the message's epoch (an earlier one for late application messages)
  Sender sender;
  Bytes authenticated_data;
  Bytes application_data;        // application messages
  std::optional<Proposal> proposal;  // proposals (now cached for the next commit)
  // Commits:
  std::vector<LeafIndex> added;
  std::vector<LeafIndex> removed;
  bool removed_self = false;  // the group is inactive afterwards
};

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  static Group create(const CipherSuite& suite, Bytes group_id, const MemberIdentity& me,
                      ExtensionList group_extensions = {}, GroupOptions options = {});

  // Joins from a Welcome that names `key_package`. `tree` is needed when the GroupInfo carries no
  // ratchet_tree extension.
  static Group join(const CipherSuite& suite, const Welcome& welcome, const KeyPackageBundle& key_package,
                    BytesView signature_priv, const RatchetTree* tree = nullptr, PskStore psks = {},
                    GroupOptions options = {});

  // Joins by external commit from a GroupInfo with an external_pub extension. The commit is already
  // merged: send it, and it is the member's first message in the group. With `resync`, the commit
  // also removes that leaf (the member's previous appearance).
  static std::pair<Group, MlsMessage> join_external(const CipherSuite& suite, const GroupInfo& info,
                                                    const RatchetTree* tree, const MemberIdentity& me,
                                                    std::optional<LeafIndex> resync = std::nullopt,
                                                    Bytes authenticated_data = {}, GroupOptions options = {});

  // Proposals are sent to the group and cached for the next commit.
  MlsMessage propose(Proposal proposal, BytesView authenticated_data = {});
  // An Update with a fresh leaf encryption key (kept until the update is committed).
  MlsMessage propose_update(BytesView authenticated_data = {});

  // Creates a commit and the matching Welcome. The group stays in the current epoch until
  // merge_pending_commit(); a commit from someone else that is processed first discards it.
  CommitOutput commit(const CommitOptions& options = {});
  void merge_pending_commit();
  void discard_pending_commit();
  bool has_pending_commit() const { return pending_ != nullptr; }

  // Handles a PublicMessage or PrivateMessage of this group: decrypts application data, caches
  // proposals and applies commits. Throws Error for anything the protocol rejects (wrong group or
  // epoch, bad signature or membership tag, unknown sender, replayed generation, own message).
  ProcessedMessage process(const MlsMessage& message);

  MlsMessage encrypt(BytesView application_data, BytesView authenticated_data = {});

  Bytes export_secret(std::string_view label, BytesView context, size_t length) const;
  GroupInfo group_info(bool with_ratchet_tree, bool with_external_pub) const;

  void add_external_psk(Bytes psk_id, Bytes psk);

  const CipherSuite& suite() const { return *suite_; }
  const GroupContext& context() const { return context_; }
  const Bytes& group_id() const { return context_.group_id; }
  uint64_t epoch() const { return context_.epoch; }
  LeafIndex own_leaf() const { return own_; }
  const RatchetTree& tree() const { return tree_; }
  const Bytes& epoch_authenticator() const { return secrets_.epoch_authenticator; }
  const Bytes& resumption_psk() const { return secrets_.resumption_psk; }
  bool active() const { return active_; }
  // A committed ReInit: the group may not send any more (section 11.2).
  bool reinitialized() const { return reinit_; }

  // Complete member state; deserialize(serialize()) reproduces the group exactly.
  Bytes serialize() const;
  static Group deserialize(const CipherSuite& suite, BytesView data, GroupOptions options = {});

  struct CachedProposal {
    Bytes ref;
    Proposal proposal;
    Sender sender;
  };
  struct OwnUpdate {
    Bytes ref;
    Bytes encryption_priv;
  };
  struct PendingCommit;
  struct PastEpoch {
    uint64_t epoch;
    Bytes context;
    RatchetTree tree;
    SecretTree secret_tree;
    Bytes sender_data_secret;
    ~PastEpoch() { secure_zero(sender_data_secret); }
    PastEpoch(uint64_t e, Bytes c, RatchetTree t, SecretTree st, Bytes sds)
        : epoch(e), context(std::move(c)), tree(std::move(t)), secret_tree(std::move(st)), sender_data_secret(std::move(sds)) {}
    PastEpoch(PastEpoch&&) = default;
    PastEpoch& operator=(PastEpoch&&) = default;
  };

 private:
  explicit Group(const CipherSuite& suite, GroupOptions options);

  // Validates a commit and enters its epoch; calls `accept` just before changing anything.
  void process_commit(const AuthenticatedContent& content, ProcessedMessage& out, const std::function<void()>& accept);
  void enter_epoch(RatchetTree tree, GroupContext context, EpochSecrets secrets, Bytes confirmation_tag);
  ProcessedMessage process_past_application(const PrivateMessage& message);
  void require_can_send() const;
  BytesView psk_lookup(const PreSharedKeyId& id) const;
  bool psk_available(const PreSharedKeyId& id) const;
  Bytes compute_psk_secret(const std::vector<PreSharedKeyId>& ids) const;

  const CipherSuite* suite_;
  GroupOptions options_;
  GroupContext context_;
  Bytes context_bytes_;
  RatchetTree tree_;
  TreeKeys keys_;
  LeafIndex own_;
  Bytes signature_priv_;
  EpochSecrets secrets_;
  SecretTree secret_tree_;
  Bytes interim_transcript_hash_;
  Bytes confirmation_tag_;
  std::vector<CachedProposal> proposals_;
  std::vector<OwnUpdate> own_updates_;
  std::map<uint64_t, Bytes> resumption_psks_;
  PskStore external_psks_;
  std::deque<PastEpoch> past_;
  std::unique_ptr<PendingCommit> pending_;
  bool active_ = true;
  bool reinit_ = false;
};

}  // namespace mls
