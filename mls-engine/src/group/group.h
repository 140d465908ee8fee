// The MLS group state machine (RFC 9420 sections 11 and 12): creation, proposals,
// commits, joining from a Welcome or by external commit, application messages,
// the exporter and state serialisation.
#pragma once

#include <deque>
#include <functional>
#include <map>

#include "messages/mls_message.h"
#include "schedule/key_schedule.h"
#include "tree/ratchet_tree.h"
#include "tree/treekem.h"

namespace mls {

struct GroupConfig {
  // Send proposals and commits as PrivateMessage (application data always is).
  bool encrypt_handshake = false;
  size_t padding_block = 32;
  RatchetLimits ratchet_limits;
  // Key package and leaf lifetimes are checked against this clock; nullptr turns the check off.
  const Clock* clock = &system_clock();
  // How many past epochs' resumption PSKs are kept.
  uint32_t resumption_psk_epochs = 8;
};

// The signing identity of the local member.
struct Signer {
  Credential credential;
  Bytes signature_priv;
  Bytes signature_pub;
};

// Supplies PSKs the group does not hold itself (external PSKs, resumption PSKs of other groups).
using PskLookup = std::function<std::optional<Bytes>(const PreSharedKeyId&)>;

// The private parts of one of the local client's key packages.
struct KeyPackagePrivate {
  const KeyPackage* key_package;
  BytesView init_priv;
  BytesView encryption_priv;
  BytesView signature_priv;
};

struct CommitOptions {
  // Proposals sent by value in the commit (in addition to every pending proposal by reference).
  std::vector<Proposal> proposals;
  // Include an UpdatePath even when no proposal requires one.
  bool force_path = true;
  // Put the ratchet tree into the Welcome's GroupInfo (otherwise it travels beside the Welcome).
  bool ratchet_tree_in_welcome = false;
  Bytes authenticated_data;
};

struct CommitResult {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;  // when members were added
  GroupInfo group_info;               // of the new epoch, without tree
};

enum class ReceivedKind { application, proposal, commit };

struct Received {
  ReceivedKind kind = ReceivedKind::application;
  Sender sender;
  Bytes authenticated_data;
  Bytes application_data;       // application messages
  std::optional<Proposal> proposal;  // proposal messages
  bool removed_self = false;    // commits that removed the local member
};

class Group {
 public:
  // A new one-member group at epoch 0.
  static Group create(const CipherSuite& suite, Bytes group_id, const Signer& signer,
                      ExtensionList group_extensions = {}, GroupConfig config = {},
                      Capabilities capabilities = Capabilities::defaults());

  // Joins from a Welcome addressed to `key_package`. `tree` is required when the GroupInfo
  // carries no ratchet_tree extension.
  static Group join(const CipherSuite& suite, const Welcome& welcome, const KeyPackagePrivate& key_package,
                    const RatchetTree* tree = nullptr, const PskLookup& psks = {}, GroupConfig config = {});

  // Joins by external commit from a GroupInfo with an external_pub extension. The commit
  // message goes to the group; the returned group is already in the new epoch.
  struct ExternalJoin;
  static ExternalJoin join_external(const CipherSuite& suite, const GroupInfo& info, const RatchetTree* tree,
                                    const Signer& signer, GroupConfig config = {},
                                    std::optional<LeafIndex> resync_remove = std::nullopt,
                                    Capabilities capabilities = Capabilities::defaults());

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  // Proposals: each is cached so that the next commit includes it by reference.
  MlsMessage propose_add(const KeyPackage& key_package, BytesView authenticated_data = {});
  MlsMessage propose_update(BytesView authenticated_data = {});
  MlsMessage propose_remove(LeafIndex removed, BytesView authenticated_data = {});
  MlsMessage propose_psk(const PreSharedKeyId& psk, BytesView authenticated_data = {});
  MlsMessage propose_group_context_extensions(ExtensionList extensions, BytesView authenticated_data = {});

  // Creates a commit over the pending proposals plus `options.proposals`. The group stays
  // in the current epoch until merge_pending_commit().
  CommitResult commit(CommitOptions options = {});
  bool has_pending_commit() const;
  void merge_pending_commit();
  void discard_pending_commit();

  MlsMessage encrypt_application(BytesView plaintext, BytesView authenticated_data = {});

  // Processes a PublicMessage or PrivateMessage of this group. Commits are applied at
  // once; a failure leaves the group unchanged.
  Received process(const MlsMessage& message);

  // Keeps an external PSK available for proposals, commits and Welcomes.
  void add_external_psk(Bytes psk_id, Bytes psk);
  // A PreSharedKeyId with a fresh nonce.
  PreSharedKeyId external_psk_id(Bytes psk_id) const;
  PreSharedKeyId resumption_psk_id(uint64_t epoch) const;

  Bytes export_secret(std::string_view label, BytesView context, size_t length) const;

  const CipherSuite& suite() const { return *suite_; }
  const GroupContext& context() const;
  const Bytes& group_id() const;
  uint64_t epoch() const;
  const RatchetTree& tree() const;
  LeafIndex own_leaf() const;
  const Bytes& epoch_authenticator() const;
  bool active() const;
  const GroupConfig& config() const { return config_; }
  void set_config(const GroupConfig& config) { config_ = config; }

  // GroupInfo of the current epoch, signed by the local member.
  GroupInfo group_info(bool with_tree, bool with_external_pub) const;

  // Serialised state; deserialise() with the same suite restores it exactly.
  Bytes serialize() const;
  static Group deserialize(const CipherSuite& suite, BytesView data, GroupConfig config = {});

  struct State;

 private:
  explicit Group(const CipherSuite& suite, GroupConfig config);
  MlsMessage send_proposal(Proposal proposal, BytesView authenticated_data);
  MlsMessage protect(FramedContent content, BytesView confirmation_tag_source);

  const CipherSuite* suite_;
  GroupConfig config_;
  std::unique_ptr<State> state_;
};

struct Group::ExternalJoin {
  Group group;
  MlsMessage commit;
};

}  // namespace mls
