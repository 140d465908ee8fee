/*
 * Runs one member's side of a group: creating it, proposing, sending application data, committing,
 * processing received messages, joining by Welcome or by external commit, exporting secrets and
 * saving or restoring state. Outgoing messages are signed with the current context and then
 * protected, either encrypted with the secret tree or as a PublicMessage with a membership tag.
 * Proposal lists, whether sent or received, go through apply_proposals, which validates them
 * against a copy of the tree. Every epoch change goes through enter_epoch, reached from create,
 * join, join_external, merge_pending_commit and a successful process_commit. It archives the
 * closing epoch, rebuilds the secret tree and clears the cached proposals, own updates and any
 * pending commit. serialize and deserialize write and read the same fields in the same order, so a
 * change to one must be mirrored in the other.
 */
#include "group/group.h"

#include <algorithm>
#include <functional>

#include "crypto/labeled.h"
#include "schedule/transcript.h"

namespace mls {

namespace {

// HPKE export label for an external commit's init secret. join_external uses it on the sending
// side and process_commit on the receiving side, so both derive the same value.
constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

// One entry of the external_senders group context extension; an external Sender's index selects an
// entry by position.
struct ExternalSender {
  Bytes signature_key;
  Credential credential;
};

// Decodes every entry of the external_senders extension in order. Returns an empty list when the
// extension is absent, so any external sender index is then out of range. The callback's return
// value is unused; only the entries appended to `out` matter.
std::vector<ExternalSender> external_senders(const ExtensionList& extensions) {
  std::vector<ExternalSender> out;
  if (const Extension* e = extensions.find(extension_type::external_senders)) {
    decode_all(e->data, [&](Reader& r) {
      r.vector([&](Reader& r) {
        ExternalSender s;
        s.signature_key = r.opaque_bytes();
        s.credential = Credential::decode(r);
        out.push_back(std::move(s));
      });
      return 0;
    });
  }
  return out;
}

// What every leaf must support under a set of group context extensions.
struct GroupRequirements {
  // Set only when a required_capabilities extension is present.
  std::optional<RequiredCapabilities> required;
  // Every extension type in the list, required_capabilities included, so every leaf must support
  // that one too.
  std::vector<uint16_t> extension_types;

  explicit GroupRequirements(const ExtensionList& extensions) {
    for (const auto& e : extensions.items()) extension_types.push_back(e.type);
    if (const Extension* e = extensions.find(extension_type::required_capabilities))
      required = decode_all(e->data, [](Reader& r) { return RequiredCapabilities::decode(r); });
  }
  // Pointer form for the check structs; null when no required_capabilities extension exists.
  const RequiredCapabilities* required_ptr() const { return required ? &*required : nullptr; }
};

// A proposal together with the sender it came from. For inline proposals in a commit, the sender
// is the committer.
struct ResolvedProposal {
  Proposal proposal;
  Sender sender;
  // select_pending matches cached proposals by this value to restore their arrival order.
  Bytes ref;  // empty when sent by value
  // Only commit sets this, for its inline proposals, from CommitOptions. Cached and received
  // proposals keep false.
  bool signatures_verified = false;  // an Add whose key package signatures the caller verified
};

// The new tree and context extensions after applying a proposal list (section 12.3), with what the
// rest of commit processing needs from the list.
struct AppliedProposals {
  // A copy of the tree that the proposals have been applied to; the caller's tree is left
  // unchanged.
  RatchetTree tree;
  ExtensionList extensions;
  std::vector<LeafIndex> added;
  // Runs parallel to `added`. The pointers refer into the proposal list given to apply_proposals
  // and stay valid only while that list lives, which is why commit builds the Welcome before its
  // list goes out of scope.
  std::vector<const KeyPackage*> added_key_packages;
  std::vector<LeafIndex> removed;
  std::vector<LeafIndex> updated;
  std::vector<PreSharedKeyId> psks;
  // Points into the proposal list in the same way as added_key_packages.
  const ExternalInit* external_init = nullptr;
  bool reinit = false;
  bool path_required = false;
};

// Proposal types after which a commit must carry an update path. A list made only of Add,
// PreSharedKey or ReInit proposals does not force one. process_commit and commit also demand a
// path when the list is empty.
bool path_required_type(uint16_t type) {
  return type == proposal_type::update || type == proposal_type::remove || type == proposal_type::external_init ||
         type == proposal_type::group_context_extensions;
}

// Keys of a leaf must not appear elsewhere in the tree (section 7.3).
void require_unique_keys(const RatchetTree& tree, LeafIndex index) {
  // Precondition: `index` is a non-blank leaf. Every node except the leaf itself is scanned. Its
  // encryption key must not appear anywhere else in the tree, and its signature key must not
  // appear in any other leaf. Callers run this after placing the new leaf, so its new keys are the
  // ones compared.
  const LeafNode* leaf = tree.leaf(index);
  for (uint32_t i = 0; i < tree.width(); ++i) {
    const NodeIndex n(i);
    if (n == index.node()) continue;
    const Bytes* key = tree.encryption_key(n);
    require(!key || *key != leaf->encryption_key, ErrorKind::protocol, "leaf encryption key already in the tree");
    if (n.is_leaf()) {
      const LeafNode* other = tree.leaf(leaf_of(n));
      require(!other || other->signature_key != leaf->signature_key, ErrorKind::protocol,
              "leaf signature key already in the tree");
    }
  }
}

Bytes encode_ratchet_tree(const RatchetTree& tree) {
  // 512 bytes per leaf is only the writer's initial size hint.
  Writer w(512 * tree.leaf_count());
  tree.encode(w);
  return w.take();
}

// The external_pub extension data is the public key as one opaque vector; join_external reads it
// back with opaque_bytes.
Bytes encode_external_pub(BytesView pub) {
  Writer w(40);
  w.opaque(pub);
  return w.take();
}

}  // namespace

// Holds the next epoch of a commit this member created, until merge_pending_commit enters it or
// the commit is discarded. The destructor wipes the secrets, so resetting or replacing pending_
// erases them.
struct Group::PendingCommit {
  RatchetTree tree;
  TreeKeys keys;
  GroupContext context;
  EpochSecrets secrets;
  Bytes confirmation_tag;
  bool reinit = false;
  // Runs whenever pending_ is reset, replaced or dropped.
  ~PendingCommit() { secrets.wipe(); }
};

Group::Group(const CipherSuite& suite, GroupOptions options)
    : suite_(&suite), options_(options), tree_(suite) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
// Zeroes the long-term signing key and every kept secret before the members are freed.
Group::~Group() {
  secrets_.wipe();
  secure_zero(signature_priv_);
  for (auto& [_, psk] : resumption_psks_) secure_zero(psk);
  for (auto& u : own_updates_) secure_zero(u.encryption_priv);
}

// ---- proposal lists ---------------------------------------------------------------------------

namespace {

// What apply_proposals validates against. psk_known lets each caller decide which pre-shared keys
// exist; join_external answers false for all of them.
struct ProposalContext {
  const CipherSuite& suite;
  const GroupOptions& options;
  const GroupContext& context;
  const RatchetTree& tree;
  std::function<bool(const PreSharedKeyId&)> psk_known;
};

// Validates a proposal list (section 12.2) and applies it to a copy of the tree (section 12.3).
// `committer` is a member leaf, or nullopt for an external commit.
AppliedProposals apply_proposals(const ProposalContext& pc, const std::vector<ResolvedProposal>& list,
                                 std::optional<LeafIndex> committer) {
  // Works on copies of the tree and extensions, so a failing check changes nothing in the group.
  AppliedProposals a{pc.tree, pc.context.extensions, {}, {}, {}, {}, {}, nullptr, false, false};
  const bool external = !committer.has_value();

  // The first pass only counts proposal types and enforces the rules that depend on counts.
  // Proposals are applied later in a fixed order: extensions, Updates, Removes, Adds, then PSKs.
  size_t gce = 0, reinit = 0, external_init = 0, removes = 0;
  for (const auto& rp : list) {
    const uint16_t type = rp.proposal.type();
    a.path_required |= path_required_type(type);
    switch (type) {
      case proposal_type::group_context_extensions: ++gce; break;
      case proposal_type::reinit: ++reinit; break;
      case proposal_type::external_init: ++external_init; break;
      case proposal_type::remove: ++removes; break;
      default: break;
    }
    // An external commit may carry only ExternalInit, Remove and PreSharedKey proposals.
    if (external) {
      require(type == proposal_type::external_init || type == proposal_type::remove || type == proposal_type::psk,
              ErrorKind::protocol, "external commit carries a proposal type it may not");
    }
  }
  if (external) {
    require(external_init == 1, ErrorKind::protocol, "external commit needs exactly one ExternalInit");
    require(removes <= 1, ErrorKind::protocol, "external commit removes more than one leaf");
  } else {
    require(external_init == 0, ErrorKind::protocol, "ExternalInit in a member commit");
  }
  require(gce <= 1, ErrorKind::protocol, "more than one GroupContextExtensions proposal");
  // A ReInit must be the only proposal. A lone ReInit passes, which lets select_pending test it by
  // itself.
  require(reinit == 0 || list.size() == 1, ErrorKind::protocol, "ReInit combined with other proposals");

  // Group context extensions first: later checks use the new extensions.
  for (const auto& rp : list)
    if (const auto* p = rp.proposal.get<GroupContextExtensions>()) a.extensions = p->extensions;
  const GroupRequirements req(a.extensions);

  // Each leaf may be the target of at most one Update or Remove, counted together. For example, an
  // Update from leaf 2 plus a Remove of leaf 2 fails on the second touch.
  std::vector<LeafIndex> touched;
  auto touch = [&](LeafIndex l) {
    require(std::find(touched.begin(), touched.end(), l) == touched.end(), ErrorKind::protocol,
            "several updates or removes for one leaf");
    touched.push_back(l);
  };

  for (const auto& rp : list) {
    const auto* p = rp.proposal.get<Update>();
    if (!p) continue;
    // An Update names no leaf of its own; it applies to the leaf of the member that sent it.
    require(rp.sender.type == SenderType::member, ErrorKind::protocol, "Update from a non-member");
    const LeafIndex sender(rp.sender.index);
    require(!committer || sender != *committer, ErrorKind::protocol, "commit includes the committer's own Update");
    const LeafNode* old = a.tree.leaf(sender);
    require(old != nullptr, ErrorKind::protocol, "Update for a blank leaf");
    LeafNodeCheck lc;
    lc.expected_source = LeafNodeSource::update;
    lc.group_id = pc.context.group_id;
    lc.index = sender;
    lc.required = req.required_ptr();
    lc.group_extensions = req.extension_types;
    // The leaf node is checked against the new extensions, so an Update must already satisfy any
    // requirements the same commit introduces.
    validate_leaf_node(pc.suite, p->leaf_node, lc);
    require(p->leaf_node.encryption_key != old->encryption_key, ErrorKind::protocol,
            "Update keeps the old encryption key");
    touch(sender);
    a.tree.update_leaf(sender, p->leaf_node);
    // Runs after update_leaf, so the new keys are compared against every other node.
    require_unique_keys(a.tree, sender);
    a.updated.push_back(sender);
  }

  for (const auto& rp : list) {
    const auto* p = rp.proposal.get<Remove>();
    if (!p) continue;
    // Removes run after Updates, on the tree they produced. The removed leaf must still be
    // occupied.
    require(a.tree.leaf(p->removed) != nullptr, ErrorKind::protocol, "Remove of a blank or missing leaf");
    // For an external commit `committer` is empty, so any one leaf may be removed (the resync
    // case).
    require(!committer || p->removed != *committer, ErrorKind::protocol, "commit removes the committer");
    touch(p->removed);
    a.tree.remove_leaf(p->removed);
    a.removed.push_back(p->removed);
  }

  for (const auto& rp : list) {
    const auto* p = rp.proposal.get<Add>();
    if (!p) continue;
    KeyPackageCheck kc;
    kc.version = pc.context.version;
    kc.cipher_suite = pc.context.cipher_suite;
    kc.clock = pc.options.clock;
    kc.max_lifetime = pc.options.max_lifetime;
    kc.required = req.required_ptr();
    kc.group_extensions = req.extension_types;
    // Lets validate_key_package skip the key package signatures the caller says it already
    // verified.
    kc.signatures_verified = rp.signatures_verified;
    validate_key_package(pc.suite, p->key_package, kc);
    // Adds run after Removes, so a leaf position freed by a Remove can be taken by an Add in the
    // same commit. The index actually used is recorded in `added`.
    const LeafIndex at = a.tree.add_leaf(p->key_package.leaf_node);
    require_unique_keys(a.tree, at);
    a.added.push_back(at);
    a.added_key_packages.push_back(&p->key_package);
  }

  for (const auto& rp : list) {
    const auto* p = rp.proposal.get<PreSharedKey>();
    if (!p) continue;
    const PreSharedKeyId& id = p->psk;
    // The nonce must be exactly one hash output long; for example, 32 bytes with a SHA-256 suite.
    require(id.psk_nonce.size() == pc.suite.hash_size(), ErrorKind::protocol, "PSK nonce has the wrong length");
    // Only external PSKs or resumption PSKs with application usage may be proposed; reinit and
    // branch resumption PSKs are rejected.
    require(id.type == PskType::external || id.usage == ResumptionPskUsage::application, ErrorKind::protocol,
            "PreSharedKey proposal with a reinit or branch PSK");
    require(std::find(a.psks.begin(), a.psks.end(), id) == a.psks.end(), ErrorKind::protocol,
            "the same PSK proposed twice");
    // This runs last, so an unknown PSK is reported only after the format and duplicate checks
    // pass.
    require(pc.psk_known(id), ErrorKind::protocol, "unknown pre-shared key");
    a.psks.push_back(id);
  }

  for (const auto& rp : list) {
    // The count rules leave at most one ExternalInit here, so the pointer is unambiguous.
    if (const auto* p = rp.proposal.get<ExternalInit>()) a.external_init = p;
    if (rp.proposal.get<ReInit>()) a.reinit = true;
  }

  // Every remaining member must support the group's extensions and required capabilities.
  if (gce) {
    for (uint32_t i = 0; i < a.tree.leaf_count(); ++i) {
      const LeafNode* l = a.tree.leaf(LeafIndex(i));
      if (!l) continue;
      for (uint16_t t : req.extension_types)
        require(l->capabilities.supports_extension(t), ErrorKind::protocol,
                "a member does not support a group context extension");
      if (req.required)
        require(req.required->satisfied_by(l->capabilities), ErrorKind::protocol,
                "a member lacks a required capability");
    }
  }
  return a;
}

// The received proposals a member commits: each valid on its own, then conflicts resolved as
// section 12.2 suggests (a Remove beats Updates of the same leaf, the latest Update wins, one Add
// per client, one use of each PSK, the last GroupContextExtensions, a ReInit only on its own).
std::vector<ResolvedProposal> select_pending(const ProposalContext& pc,
                                             const std::vector<Group::CachedProposal>& cached, LeafIndex own,
                                             bool has_inline) {
  // Each cached proposal is first tested alone against the current tree, with this member as
  // committer. Any that throws is dropped without aborting the commit. Combined conflicts are
  // resolved in the passes below and checked again when commit applies the whole list.
  std::vector<ResolvedProposal> valid;
  for (const auto& cp : cached) {
    // This member's own Updates are never committed, since the commit's own update path replaces
    // its leaf.
    if (cp.sender == Sender::member(own) && cp.proposal.get<Update>()) continue;  // superseded by the path
    ResolvedProposal rp{cp.proposal, cp.sender, cp.ref};
    try {
      apply_proposals(pc, {rp}, own);
    } catch (const Error&) {
      continue;
    }
    valid.push_back(std::move(rp));
  }

  std::vector<ResolvedProposal> out;
  std::vector<LeafIndex> removed;
  // Removes come first. A second Remove of a leaf that is already being removed is dropped.
  for (const auto& rp : valid)
    if (const auto* r = rp.proposal.get<Remove>())
      if (std::find(removed.begin(), removed.end(), r->removed) == removed.end()) {
        removed.push_back(r->removed);
        out.push_back(rp);
      }
  // An Update is kept only if no later Update from the same sender follows and its sender is not
  // being removed. For example, Updates from leaf 3 at positions 1 and 4 keep only position 4.
  for (size_t i = 0; i < valid.size(); ++i) {
    if (!valid[i].proposal.get<Update>()) continue;
    const LeafIndex who(valid[i].sender.index);
    bool later = false;
    for (size_t j = i + 1; j < valid.size(); ++j)
      later |= valid[j].proposal.get<Update>() && valid[j].sender == valid[i].sender;
    if (!later && std::find(removed.begin(), removed.end(), who) == removed.end()) out.push_back(valid[i]);
  }
  // Signature keys of the members who stay: leaves of the current tree minus the removed ones. An
  // Add whose key matches one of these, or an earlier selected Add, is dropped.
  std::vector<Bytes> signature_keys;
  for (uint32_t i = 0; i < pc.tree.leaf_count(); ++i)
    if (const LeafNode* l = pc.tree.leaf(LeafIndex(i)); l && std::find(removed.begin(), removed.end(), LeafIndex(i)) == removed.end())
      signature_keys.push_back(l->signature_key);
  std::vector<PreSharedKeyId> psks;
  // Only the last valid GroupContextExtensions proposal is kept; apply_proposals would reject more
  // than one.
  const ResolvedProposal* last_gce = nullptr;
  for (const auto& rp : valid) {
    if (const auto* a = rp.proposal.get<Add>()) {
      const Bytes& key = a->key_package.leaf_node.signature_key;
      if (std::find(signature_keys.begin(), signature_keys.end(), key) != signature_keys.end()) continue;
      signature_keys.push_back(key);
      out.push_back(rp);
    } else if (const auto* p = rp.proposal.get<PreSharedKey>()) {
      if (std::find(psks.begin(), psks.end(), p->psk) != psks.end()) continue;
      psks.push_back(p->psk);
      out.push_back(rp);
    } else if (rp.proposal.get<GroupContextExtensions>()) {
      last_gce = &rp;
    }
  }
  if (last_gce) out.push_back(*last_gce);
  // A ReInit is committed only when nothing else was selected and the caller added no inline
  // proposals. The first valid one is returned alone; otherwise every ReInit is left out.
  if (out.empty() && !has_inline)
    for (const auto& rp : valid)
      if (rp.proposal.get<ReInit>()) return {rp};
  // Keep the order in which the proposals arrived.
  std::vector<ResolvedProposal> ordered;
  // Every cached proposal has a non-empty ref, and `out` holds only cached entries, so each one is
  // matched back to its arrival position.
  for (const auto& cp : cached)
    for (const auto& rp : out)
      if (rp.ref == cp.ref) ordered.push_back(rp);
  return ordered;
}

}  // namespace

// ---- key schedule helpers ---------------------------------------------------------------------

BytesView Group::psk_lookup(const PreSharedKeyId& id) const {
  // External PSKs are found by id. Resumption PSKs must belong to this group: the current epoch's
  // comes from secrets_, and earlier ones from the map enter_epoch keeps.
  if (id.type == PskType::external) {
    auto it = external_psks_.find(id.psk_id);
    require(it != external_psks_.end(), ErrorKind::protocol, "unknown external PSK");
    // The view points into the stored value and stays valid only until the map changes.
    return it->second;
  }
  require(id.psk_group_id == context_.group_id, ErrorKind::protocol, "resumption PSK of another group");
  if (id.psk_epoch == context_.epoch) return secrets_.resumption_psk;
  auto it = resumption_psks_.find(id.psk_epoch);
  require(it != resumption_psks_.end(), ErrorKind::protocol, "resumption PSK of an unknown epoch");
  return it->second;
}

// Adapts psk_lookup to the yes/no check that ProposalContext::psk_known expects.
bool Group::psk_available(const PreSharedKeyId& id) const {
  try {
    psk_lookup(id);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The secrets are combined in the order of `ids`, so the committer and the receivers must list the
// PSKs in the same order. An empty list still yields a PSK secret.
Bytes Group::compute_psk_secret(const std::vector<PreSharedKeyId>& ids) const {
  std::vector<PskWithSecret> psks;
  psks.reserve(ids.size());
  for (const auto& id : ids) psks.push_back(PskWithSecret{&id, psk_lookup(id)});
  return psk_secret(*suite_, psks);
}

void Group::enter_epoch(RatchetTree tree, GroupContext context, EpochSecrets secrets, Bytes confirmation_tag) {
  // Keep what late application messages of the closing epoch need.
  if (secret_tree_.leaf_count() > 0 && options_.past_epochs > 0) {
    past_.push_back(PastEpoch{context_.epoch, context_bytes_, std::move(tree_), std::move(secret_tree_),
                              secrets_.sender_data_secret});
    while (past_.size() > options_.past_epochs) past_.pop_front();
  }
  // The closing epoch's resumption PSK is stored under that epoch's number, which psk_lookup later
  // uses. The map's first entries are erased until the limit holds. With resumption_psk_epochs at
  // 0, the value just stored is erased at once.
  if (!secrets_.resumption_psk.empty()) {
    resumption_psks_[context_.epoch] = secrets_.resumption_psk;
    while (resumption_psks_.size() > options_.resumption_psk_epochs) {
      secure_zero(resumption_psks_.begin()->second);
      resumption_psks_.erase(resumption_psks_.begin());
    }
  }
  tree_ = std::move(tree);
  context_ = std::move(context);
  context_bytes_ = context_.encoded();
  // Derived from the new epoch's confirmed transcript hash and confirmation tag; the next commit's
  // confirmed transcript hash builds on it.
  interim_transcript_hash_ = interim_transcript_hash(*suite_, context_.confirmed_transcript_hash, confirmation_tag);
  confirmation_tag_ = std::move(confirmation_tag);
  secret_tree_ = SecretTree(*suite_, secrets.encryption_secret, tree_.leaf_count(), options_.ratchet_limits);
  // The previous epoch's secrets are wiped before they are replaced.
  secrets_.wipe();
  secrets_ = std::move(secrets);
  // Only what later operations need stays.
  secure_zero(secrets_.joiner_secret);
  secure_zero(secrets_.welcome_secret);
  secure_zero(secrets_.epoch_secret);
  secure_zero(secrets_.encryption_secret);
  // Proposals are valid for one epoch only, so the cache, the private keys of own Updates and any
  // pending commit are all dropped.
  proposals_.clear();
  for (auto& u : own_updates_) secure_zero(u.encryption_priv);
  own_updates_.clear();
  pending_.reset();
}

// ---- creation ---------------------------------------------------------------------------------

Group Group::create(const CipherSuite& suite, Bytes group_id, const MemberIdentity& me, ExtensionList group_extensions,
                    GroupOptions options) {
  Group g(suite, options);
  KeyPair enc = suite.kem_generate();
  LeafNode leaf;
  leaf.encryption_key = enc.pub;
  leaf.signature_key = me.signature_pub;
  leaf.credential = me.credential;
  leaf.capabilities = me.capabilities;
  leaf.source = LeafNodeSource::key_package;
  const uint64_t now = options.clock ? options.clock->now() : 0;
  // With a clock, the leaf is valid for 90 days from now (90 × 86400 = 7,776,000 seconds; now =
  // 1000 gives 1000..7777000). Without one, the leaf has no expiry.
  leaf.lifetime = {now, options.clock ? now + 90ull * 86400 : UINT64_MAX};
  leaf.extensions = me.leaf_extensions;
  // The leaf is signed with an empty group id and leaf index 0.
  leaf.sign(suite, me.signature_priv, {}, LeafIndex(0));

  // The creator's leaf must satisfy the extensions the group starts with.
  const GroupRequirements req(group_extensions);
  LeafNodeCheck lc;
  lc.required = req.required_ptr();
  lc.group_extensions = req.extension_types;
  validate_leaf_node(suite, leaf, lc);

  g.tree_.add_leaf(std::move(leaf));
  g.own_ = LeafIndex(0);
  g.keys_ = TreeKeys(g.own_, std::move(enc));
  g.signature_priv_ = me.signature_priv;

  GroupContext gc;
  gc.cipher_suite = suite.id();
  gc.group_id = std::move(group_id);
  gc.epoch = 0;
  gc.tree_hash = g.tree_.tree_hash();
  gc.extensions = std::move(group_extensions);
  // Epoch 0: random init secret, zero commit and PSK secrets, empty transcript (section 11).
  const Bytes zero(suite.hash_size(), 0);
  Bytes init = suite.random_bytes(suite.hash_size());
  EpochSecrets s = epoch_secrets(suite, init, zero, zero, gc.encoded());
  secure_zero(init);
  // At epoch 0 the confirmed transcript hash is still the context's default, and the tag is
  // computed over it.
  Bytes tag = confirmation_tag(suite, s.confirmation_key, gc.confirmed_transcript_hash);
  // g.tree_ moves into the by-value parameter and enter_epoch moves it back. The secret tree is
  // still empty at this point, so nothing is archived.
  g.enter_epoch(std::move(g.tree_), std::move(gc), std::move(s), std::move(tag));
  return g;
}

// ---- framing ----------------------------------------------------------------------------------

void Group::require_can_send() const {
  // Set to false once a processed commit removes this member.
  require(active_, ErrorKind::state, "not a member of the group any more");
  // Set once a commit carrying a ReInit has been entered.
  require(!reinit_, ErrorKind::state, "the group was reinitialised; wait for the new group's Welcome");
}

MlsMessage Group::propose(Proposal proposal, BytesView authenticated_data) {
  require_can_send();
  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = Sender::member(own_);
  fc.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  fc.content = proposal;
  const WireFormat wf = options_.encrypt_handshake ? WireFormat::private_message : WireFormat::public_message;
  // Signed with the current epoch's encoded context. For a PublicMessage this is also what
  // unprotect_public checks the membership tag against.
  AuthenticatedContent ac = sign_content(*suite_, wf, std::move(fc), signature_priv_, context_bytes_);
  proposals_.push_back(CachedProposal{proposal_ref(*suite_, ac.encode()), std::move(proposal), Sender::member(own_)});
  MlsMessage msg;
  if (options_.encrypt_handshake) {
    msg.body = protect_private(*suite_, ac, secret_tree_, secrets_.sender_data_secret,
                               PrivateProtectOptions{options_.padding_block});
  } else {
    msg.body = protect_public(*suite_, std::move(ac), secrets_.membership_key, context_bytes_);
  }
  return msg;
}

MlsMessage Group::propose_update(BytesView authenticated_data) {
  KeyPair enc = suite_->kem_generate();
  // Starts from a copy of this member's current leaf. Only the encryption key changes; the source,
  // lifetime and parent hash are reset as an Update leaf needs, and the leaf is signed with the
  // group id and leaf index.
  LeafNode leaf = *tree_.leaf(own_);
  leaf.encryption_key = enc.pub;
  leaf.source = LeafNodeSource::update;
  leaf.lifetime = {};
  leaf.parent_hash.clear();
  leaf.sign(*suite_, signature_priv_, context_.group_id, own_);
  MlsMessage msg = propose(Proposal{Update{std::move(leaf)}}, authenticated_data);
  // proposals_.back() is the entry propose just added. process_commit looks the private key up by
  // this ref when another member commits the Update.
  own_updates_.push_back(OwnUpdate{proposals_.back().ref, std::move(enc.priv)});
  return msg;
}

MlsMessage Group::encrypt(BytesView application_data, BytesView authenticated_data) {
  require_can_send();
  // Any cached proposal blocks sending, including ones received from other members, until a commit
  // enters a new epoch.
  require(proposals_.empty(), ErrorKind::state, "pending proposals must be committed before sending application data");
  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = Sender::member(own_);
  fc.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  fc.content = Bytes(application_data.begin(), application_data.end());
  AuthenticatedContent ac = sign_content(*suite_, WireFormat::private_message, std::move(fc), signature_priv_, context_bytes_);
  MlsMessage msg;
  msg.body = protect_private(*suite_, ac, secret_tree_, secrets_.sender_data_secret,
                             PrivateProtectOptions{options_.padding_block});
  return msg;
}

// ---- committing -------------------------------------------------------------------------------

CommitOutput Group::commit(const CommitOptions& options) {
  require_can_send();
  const CipherSuite& suite = *suite_;
  // The callback captures this group, so PSKs are checked against its current stores.
  ProposalContext pc{suite, options_, context_, tree_, [&](const PreSharedKeyId& id) { return psk_available(id); }};
  std::vector<ResolvedProposal> list;
  // Cached proposals are referenced by ref and come first. The inline proposals of
  // options.proposals follow, sent by value with this member as sender.
  if (options.include_pending) list = select_pending(pc, proposals_, own_, !options.proposals.empty());
  Commit commit;
  for (const auto& rp : list) commit.proposals.push_back(ProposalOrRef{rp.ref});
  for (const auto& p : options.proposals) {
    list.push_back(ResolvedProposal{p, Sender::member(own_), {}, options.key_package_signatures_verified});
    commit.proposals.push_back(ProposalOrRef{p});
  }
  AppliedProposals a = apply_proposals(pc, list, own_);

  // The pending state copies this member's private keys and context. The group itself stays
  // unchanged until merge_pending_commit.
  auto pending = std::make_unique<PendingCommit>(PendingCommit{RatchetTree(suite), keys_, context_, {}, {}});
  GroupContext& next = pending->context;
  next.epoch = context_.epoch + 1;
  next.extensions = a.extensions;

  Bytes commit_secret(suite.hash_size(), 0);
  std::optional<PathSecrets> path_secrets;
  const bool with_path = options.force_path || a.path_required || list.empty();
  if (with_path) {
    // create_path changes both a.tree and pending->keys, giving the own leaf and its ancestors new
    // keys.
    path_secrets = create_path(a.tree, pending->keys, own_, *a.tree.leaf(own_), signature_priv_, context_.group_id);
    next.tree_hash = a.tree.tree_hash();
    commit.path = encrypt_path(a.tree, *path_secrets, next.encoded(), a.added);
    commit_secret = path_secrets->commit_secret;
  } else {
    pending->keys.prune(a.tree);
    next.tree_hash = a.tree.tree_hash();
  }

  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = Sender::member(own_);
  fc.authenticated_data = options.authenticated_data;
  fc.content = std::move(commit);
  const bool encrypt = options.encrypt_handshake.value_or(options_.encrypt_handshake);
  const WireFormat wf = encrypt ? WireFormat::private_message : WireFormat::public_message;
  // The commit is signed with the current epoch's context. The confirmed transcript hash covers
  // the wire format, content and signature, so it can only be computed after signing. The
  // confirmation tag is not part of it.
  AuthenticatedContent ac = sign_content(suite, wf, std::move(fc), signature_priv_, context_bytes_);
  next.confirmed_transcript_hash = confirmed_transcript_hash(suite, interim_transcript_hash_, ac.confirmed_transcript_input());

  const Bytes psk = compute_psk_secret(a.psks);
  pending->secrets = epoch_secrets(suite, secrets_.init_secret, commit_secret, psk, next.encoded());
  secure_zero(commit_secret);
  // The tag is attached after signing, under the new epoch's confirmation key.
  ac.auth.confirmation_tag = confirmation_tag(suite, pending->secrets.confirmation_key, next.confirmed_transcript_hash);
  pending->confirmation_tag = ac.auth.confirmation_tag;

  CommitOutput out;
  // The commit is protected with the current epoch's keys, since receivers are still in that
  // epoch. CommitOptions can override the group's encrypt_handshake setting for this one commit.
  if (encrypt) {
    out.commit.body = protect_private(suite, ac, secret_tree_, secrets_.sender_data_secret,
                                      PrivateProtectOptions{options_.padding_block});
  } else {
    out.commit.body = protect_public(suite, std::move(ac), secrets_.membership_key, context_bytes_);
  }

  // GroupInfo describes the new epoch and is signed by this member. Its external_pub comes from
  // the new epoch's external secret.
  GroupInfo& gi = out.group_info;
  gi.group_context = next;
  gi.extensions = options.group_info_extensions;
  if (options.ratchet_tree_in_welcome) gi.extensions.set(extension_type::ratchet_tree, encode_ratchet_tree(a.tree));
  if (options.external_pub_in_group_info)
    gi.extensions.set(extension_type::external_pub,
                      encode_external_pub(external_key_pair(suite, pending->secrets.external_secret).pub));
  gi.confirmation_tag = pending->confirmation_tag;
  gi.signer = own_.value;
  gi.sign(suite, signature_priv_);

  // A Welcome exists only when the commit adds members. Each joiner gets the joiner secret, the
  // PSK list and, when a path was sent, the path secret that secret_for picks for its leaf.
  if (!a.added.empty()) {
    Welcome w;
    w.cipher_suite = suite.id();
    w.encrypted_group_info = encrypt_group_info(suite, pending->secrets.welcome_secret, gi);
    for (size_t i = 0; i < a.added.size(); ++i) {
      const KeyPackage& kp = *a.added_key_packages[i];
      GroupSecrets gs;
      gs.joiner_secret = pending->secrets.joiner_secret;
      if (path_secrets)
        if (const Bytes* s = path_secrets->secret_for(a.added[i])) gs.path_secret = *s;
      gs.psks = a.psks;
      w.secrets.push_back(encrypt_group_secrets(suite, kp.ref(suite), kp.init_key, w.encrypted_group_info, gs));
      // The per-joiner copies of the secrets are zeroed once encrypted.
      secure_zero(gs.joiner_secret);
      if (gs.path_secret) secure_zero(*gs.path_secret);
    }
    out.welcome = MlsMessage{};
    out.welcome->body = std::move(w);
  }
  pending->tree = std::move(a.tree);
  pending->reinit = a.reinit;
  // Any earlier pending commit is replaced, and its secrets are wiped.
  pending_ = std::move(pending);
  return out;
}

void Group::merge_pending_commit() {
  require(pending_ != nullptr, ErrorKind::state, "no pending commit");
  // pending_ is emptied first; enter_epoch would reset it anyway.
  std::unique_ptr<PendingCommit> p = std::move(pending_);
  keys_ = std::move(p->keys);
  enter_epoch(std::move(p->tree), std::move(p->context), std::move(p->secrets), std::move(p->confirmation_tag));
  // reinit_ is set after enter_epoch, so it describes the epoch just entered.
  reinit_ = p->reinit;
}

void Group::discard_pending_commit() { pending_.reset(); }

// ---- processing -------------------------------------------------------------------------------

// Every check runs before the group changes: the message key is consumed and the result applied
// only once the message decrypted, verified and (for a commit) led to a valid next epoch. A message
// that fails anywhere leaves the group exactly as it was.
ProcessedMessage Group::process(const MlsMessage& message) {
  // Removed members cannot process anything.
  require(active_, ErrorKind::state, "not a member of the group any more");
  const CipherSuite& suite = *suite_;
  AuthenticatedContent ac;
  std::optional<StagedKey> key;
  if (const auto* pm = message.get<PublicMessage>()) {
    // A PublicMessage must belong to the current epoch; only PrivateMessages reach the archived
    // epochs.
    require(pm->content.group_id == context_.group_id, ErrorKind::protocol, "message for another group");
    require(pm->content.epoch == context_.epoch, ErrorKind::protocol, "message for another epoch");
    ac = unprotect_public(suite, *pm, secrets_.membership_key, context_bytes_);
  } else if (const auto* pm = message.get<PrivateMessage>()) {
    require(pm->group_id == context_.group_id, ErrorKind::protocol, "message for another group");
    // Other epochs go to process_past_application, which accepts only application data.
    if (pm->epoch != context_.epoch) return process_past_application(*pm);
    // Opening does not change the secret tree; the staged key is consumed by `accept` only after
    // every check below.
    OpenedPrivateMessage opened = open_private(suite, *pm, secret_tree_, secrets_.sender_data_secret);
    ac = std::move(opened.content);
    key = std::move(opened.key);
  } else {
    fail(ErrorKind::protocol, "not a group message");
  }
  // For a PublicMessage there is no key, and this does nothing.
  const auto accept = [&] {
    if (key) secret_tree_.consume(*key);
  };

  const Sender sender = ac.content.sender;
  const ContentType type = ac.content.content_type();
  const Bytes* signature_key = nullptr;
  std::vector<ExternalSender> externals;
  switch (sender.type) {
    case SenderType::member: {
      // Messages this member sent are refused.
      require(LeafIndex(sender.index) != own_, ErrorKind::protocol, "own message");
      const LeafNode* leaf = tree_.leaf(LeafIndex(sender.index));
      require(leaf != nullptr, ErrorKind::protocol, "unknown sender");
      signature_key = &leaf->signature_key;
      break;
    }
    case SenderType::external: {
      require(type == ContentType::proposal, ErrorKind::protocol, "external sender may only send proposals");
      externals = external_senders(context_.extensions);
      require(sender.index < externals.size(), ErrorKind::protocol, "unknown external sender");
      signature_key = &externals[sender.index].signature_key;
      const uint16_t pt = std::get<Proposal>(ac.content.content).type();
      // External senders may propose only Add, Remove, PreSharedKey, ReInit and
      // GroupContextExtensions.
      require(pt == proposal_type::add || pt == proposal_type::remove || pt == proposal_type::psk ||
                  pt == proposal_type::reinit || pt == proposal_type::group_context_extensions,
              ErrorKind::protocol, "proposal type not allowed from an external sender");
      break;
    }
    case SenderType::new_member_proposal: {
      require(type == ContentType::proposal, ErrorKind::protocol, "new member may only propose its own Add");
      const auto* add = std::get<Proposal>(ac.content.content).get<Add>();
      require(add != nullptr, ErrorKind::protocol, "new member may only propose its own Add");
      // A new member's proposal is checked against the key in its own key package.
      signature_key = &add->key_package.leaf_node.signature_key;
      break;
    }
    case SenderType::new_member_commit: {
      require(type == ContentType::commit, ErrorKind::protocol, "new member commit without a commit");
      const Commit& c = std::get<Commit>(ac.content.content);
      require(c.path.has_value(), ErrorKind::protocol, "external commit without a path");
      // An external commit is checked against the leaf node in its update path.
      signature_key = &c.path->leaf_node.signature_key;
      break;
    }
  }
  require(ac.verify(suite, *signature_key, context_bytes_), ErrorKind::protocol, "invalid message signature");

  ProcessedMessage out;
  out.type = type;
  // The epoch the message was sent in, even for a commit that moves the group on.
  out.epoch = context_.epoch;
  out.sender = sender;
  out.authenticated_data = ac.content.authenticated_data;
  switch (type) {
    case ContentType::application:
      require(ac.wire_format == WireFormat::private_message, ErrorKind::protocol,
              "application data must be encrypted");
      out.application_data = std::get<Bytes>(ac.content.content);
      accept();
      break;
    case ContentType::proposal: {
      const Proposal& p = std::get<Proposal>(ac.content.content);
      // The sender's index is the leaf an Update applies to, so only members may send one.
      if (p.get<Update>())
        require(sender.type == SenderType::member, ErrorKind::protocol, "Update from a non-member");
      require(!p.get<ExternalInit>(), ErrorKind::protocol, "ExternalInit sent as a proposal");
      accept();
      proposals_.push_back(CachedProposal{proposal_ref(suite, ac.encode()), p, sender});
      out.proposal = p;
      break;
    }
    case ContentType::commit:
      process_commit(ac, out, accept);
      break;
  }
  return out;
}

ProcessedMessage Group::process_past_application(const PrivateMessage& message) {
  // The outer content type is checked before any decryption.
  require(message.content_type == ContentType::application, ErrorKind::protocol, "handshake message for another epoch");
  auto past = std::find_if(past_.begin(), past_.end(), [&](const PastEpoch& p) { return p.epoch == message.epoch; });
  require(past != past_.end(), ErrorKind::protocol, "message for another epoch");
  // Uses the archived epoch's secret tree and sender data secret. The current epoch's state is not
  // involved.
  OpenedPrivateMessage opened = open_private(*suite_, message, past->secret_tree, past->sender_data_secret);
  const AuthenticatedContent& ac = opened.content;
  const Sender sender = ac.content.sender;
  require(LeafIndex(sender.index) != own_, ErrorKind::protocol, "own message");
  const LeafNode* leaf = past->tree.leaf(LeafIndex(sender.index));
  require(leaf != nullptr, ErrorKind::protocol, "unknown sender");
  // The signature is checked with the sender's leaf and the encoded context of that epoch, not the
  // current ones.
  require(ac.verify(*suite_, leaf->signature_key, past->context), ErrorKind::protocol, "invalid message signature");
  require(ac.content.content_type() == ContentType::application, ErrorKind::protocol, "handshake message for another epoch");
  // The key is consumed only in the archived secret tree.
  past->secret_tree.consume(opened.key);
  ProcessedMessage out;
  out.type = ContentType::application;
  out.epoch = message.epoch;
  out.sender = sender;
  out.authenticated_data = ac.content.authenticated_data;
  out.application_data = std::get<Bytes>(ac.content.content);
  return out;
}

void Group::process_commit(const AuthenticatedContent& ac, ProcessedMessage& out, const std::function<void()>& accept) {
  const CipherSuite& suite = *suite_;
  const Commit& commit = std::get<Commit>(ac.content.content);
  const Sender sender = ac.content.sender;
  const bool external = sender.type == SenderType::new_member_commit;
  require(sender.type == SenderType::member || external, ErrorKind::protocol, "commit from a non-member");
  require(!ac.auth.confirmation_tag.empty(), ErrorKind::protocol, "commit without a confirmation tag");

  std::vector<ResolvedProposal> list;
  for (const auto& por : commit.proposals) {
    // A reference must name a proposal cached in this epoch. Inline proposals take the committer
    // as their sender.
    if (por.is_reference()) {
      require(!external, ErrorKind::protocol, "external commit refers to proposals");
      const Bytes& ref = std::get<Bytes>(por.content);
      auto it = std::find_if(proposals_.begin(), proposals_.end(), [&](const CachedProposal& c) { return c.ref == ref; });
      require(it != proposals_.end(), ErrorKind::protocol, "commit refers to an unknown proposal");
      list.push_back(ResolvedProposal{it->proposal, it->sender, ref});
    } else {
      list.push_back(ResolvedProposal{std::get<Proposal>(por.content), sender, {}});
    }
  }

  ProposalContext pc{suite, options_, context_, tree_, [&](const PreSharedKeyId& id) { return psk_available(id); }};
  std::optional<LeafIndex> member_committer;
  if (!external) member_committer = LeafIndex(sender.index);
  AppliedProposals a = apply_proposals(pc, list, member_committer);
  require(commit.path.has_value() || !(a.path_required || list.empty()), ErrorKind::protocol,
          "commit lacks a required update path");

  out.added = a.added;
  out.removed = a.removed;
  // When this member is removed, the key is consumed, the removal is reported and the group goes
  // inactive. It returns without deriving the next epoch.
  if (std::find(a.removed.begin(), a.removed.end(), own_) != a.removed.end()) {
    accept();
    out.removed_self = true;
    active_ = false;
    return;
  }

  // Works on a copy, so a later failure leaves keys_ untouched.
  TreeKeys keys = keys_;
  // A committed own Update: the leaf now holds the key generated for it.
  for (const auto& rp : list) {
    // Only cached Updates that this member sent match here, since inline proposals carry the
    // committer as sender. The private key is the one propose_update stored under the same ref.
    if (rp.sender != Sender::member(own_) || !rp.proposal.get<Update>()) continue;
    auto it = std::find_if(own_updates_.begin(), own_updates_.end(), [&](const OwnUpdate& u) { return u.ref == rp.ref; });
    require(it != own_updates_.end(), ErrorKind::state, "own Update without its private key");
    keys.set(own_.node(), KeyPair{it->encryption_priv, a.tree.leaf(own_)->encryption_key});
  }

  GroupContext next = context_;
  next.epoch = context_.epoch + 1;
  next.extensions = a.extensions;
  Bytes commit_secret(suite.hash_size(), 0);
  if (commit.path) {
    const UpdatePath& path = *commit.path;
    // An external joiner takes the leftmost free leaf; the merge fills it.
    const LeafIndex committer = external ? a.tree.add_leaf(LeafNode{}) : *member_committer;
    const GroupRequirements req(a.extensions);
    LeafNodeCheck lc;
    lc.expected_source = LeafNodeSource::commit;
    lc.group_id = context_.group_id;
    lc.index = committer;
    lc.required = req.required_ptr();
    lc.group_extensions = req.extension_types;
    validate_leaf_node(suite, path.leaf_node, lc);
    // A resync replaces the removed leaf as an Update would: with a new encryption key.
    for (LeafIndex r : a.removed)
      if (external)
        require(tree_.leaf(r)->encryption_key != path.leaf_node.encryption_key, ErrorKind::protocol,
                "external commit reuses the removed leaf's encryption key");
    merge_path(a.tree, committer, path);
    // Runs after merge_path, so the committer's new leaf keys are the ones checked.
    require_unique_keys(a.tree, committer);
    next.tree_hash = a.tree.tree_hash();
    DecryptedPath d = decrypt_path(a.tree, keys, committer, path, next.encoded(), a.added);
    commit_secret = d.commit_secret;
    // An external joiner is reported as an added member.
    if (external) out.added.push_back(committer);
  } else {
    // Without a path no keys change; private keys are only pruned against the new tree.
    keys.prune(a.tree);
    next.tree_hash = a.tree.tree_hash();
  }

  next.confirmed_transcript_hash = confirmed_transcript_hash(suite, interim_transcript_hash_, ac.confirmed_transcript_input());
  Bytes init_secret;
  // For an external commit the init secret comes from opening the ExternalInit's KEM output with
  // the key pair derived from this epoch's external secret. It is exported with the same label
  // join_external used.
  if (external) {
    require(a.external_init != nullptr, ErrorKind::protocol, "external commit without ExternalInit");
    KeyPair ext = external_key_pair(suite, secrets_.external_secret);
    hpke::Context ctx = hpke::setup_base_r(suite, a.external_init->kem_output, ext.priv, {});
    secure_zero(ext.priv);
    init_secret = ctx.export_secret(as_view(kExternalInitLabel), suite.hash_size());
  } else {
    init_secret = secrets_.init_secret;
  }
  const Bytes psk = compute_psk_secret(a.psks);
  EpochSecrets s = epoch_secrets(suite, init_secret, commit_secret, psk, next.encoded());
  secure_zero(init_secret);
  secure_zero(commit_secret);
  // The tag is the final check. Only after it passes is the key consumed and the new epoch
  // entered.
  require(verify_confirmation_tag(suite, s.confirmation_key, next.confirmed_transcript_hash, ac.auth.confirmation_tag),
          ErrorKind::protocol, "invalid confirmation tag");

  accept();
  keys_ = std::move(keys);
  enter_epoch(std::move(a.tree), std::move(next), std::move(s), ac.auth.confirmation_tag);
  // Set after enter_epoch, as in merge_pending_commit.
  reinit_ = a.reinit;
}

// ---- joining ----------------------------------------------------------------------------------

namespace {

RatchetTree tree_for_join(const CipherSuite& suite, const GroupInfo& gi, const RatchetTree* given) {
  // A ratchet_tree extension in the GroupInfo is used in preference to a tree the caller passes.
  if (const Extension* e = gi.extensions.find(extension_type::ratchet_tree))
    return RatchetTree::decode(suite, e->data);
  require(given != nullptr, ErrorKind::invalid_arg, "the group's ratchet tree is needed to join");
  // The caller's tree is copied.
  return *given;
}

// Leaf lifetimes are not checked here: a member that has not updated for a while still holds its
// key package leaf, and refusing the whole group for it would lock every joiner out.
void check_group_info_and_tree(const CipherSuite& suite, const GroupInfo& gi, const RatchetTree& tree) {
  // Checks that the GroupInfo's signer is a leaf of the tree and signed it, that the tree matches
  // the context's tree hash, and that the tree satisfies the group's extensions.
  require(gi.group_context.cipher_suite == suite.id(), ErrorKind::protocol, "group uses another cipher suite");
  const LeafNode* signer = tree.leaf(LeafIndex(gi.signer));
  require(signer != nullptr, ErrorKind::protocol, "GroupInfo signer is not a member");
  require(gi.verify(suite, signer->signature_key), ErrorKind::protocol, "invalid GroupInfo signature");
  require(tree.tree_hash() == gi.group_context.tree_hash, ErrorKind::protocol, "ratchet tree does not match the tree hash");
  const GroupRequirements req(gi.group_context.extensions);
  TreeCheck check;
  check.group_id = gi.group_context.group_id;
  check.required = req.required_ptr();
  check.group_extensions = req.extension_types;
  tree.validate(check);
}

}  // namespace

Group Group::join(const CipherSuite& suite, const Welcome& welcome, const KeyPackageBundle& bundle,
                  BytesView signature_priv, const RatchetTree* given_tree, PskStore psks, GroupOptions options) {
  const KeyPackage& kp = bundle.key_package;
  require(welcome.cipher_suite == suite.id() && kp.cipher_suite == suite.id(), ErrorKind::protocol,
          "Welcome for another cipher suite");
  // The Welcome entry is found by this key package's ref; only that entry can be decrypted with
  // its init key.
  const EncryptedGroupSecrets* egs = welcome.find(kp.ref(suite));
  require(egs != nullptr, ErrorKind::protocol, "Welcome is not for this key package");
  GroupSecrets gs = decrypt_group_secrets(suite, bundle.init_priv, *egs, welcome.encrypted_group_info, kp.init_key);

  Group g(suite, options);
  g.external_psks_ = std::move(psks);
  // A new joiner has no resumption PSKs, so each PSK must be external and present in the supplied
  // store.
  for (const auto& id : gs.psks)
    require(id.type == PskType::external, ErrorKind::protocol, "Welcome needs a resumption PSK this client lacks");
  std::vector<PskWithSecret> with_secrets;
  for (const auto& id : gs.psks) {
    auto it = g.external_psks_.find(id.psk_id);
    require(it != g.external_psks_.end(), ErrorKind::protocol, "Welcome needs an unknown external PSK");
    with_secrets.push_back(PskWithSecret{&id, it->second});
  }
  // Combined in the order the Welcome lists the PSKs, matching the committer's compute_psk_secret.
  const Bytes psk = psk_secret(suite, with_secrets);
  Bytes wsecret = welcome_secret(suite, gs.joiner_secret, psk);
  const GroupInfo gi = decrypt_group_info(suite, wsecret, welcome.encrypted_group_info);
  secure_zero(wsecret);

  RatchetTree tree = tree_for_join(suite, gi, given_tree);
  check_group_info_and_tree(suite, gi, tree);
  // This member's position is found by looking for its key package leaf in the tree.
  const std::optional<LeafIndex> own = tree.find_leaf(kp.leaf_node);
  require(own.has_value(), ErrorKind::protocol, "own leaf is not in the ratchet tree");

  // At first only this member's own leaf private key is known.
  TreeKeys keys(*own, KeyPair{bundle.encryption_priv, kp.leaf_node.encryption_key});
  if (gs.path_secret) {
    require(gi.signer != own->value, ErrorKind::protocol, "Welcome path secret from oneself");
    // The path secret belongs to the lowest common ancestor of this leaf and the signer's leaf.
    // implant derives the keys from there upward.
    keys.implant(tree, tree_math::common_ancestor(own->node(), LeafIndex(gi.signer).node()), *gs.path_secret);
  }

  const GroupContext& gc = gi.group_context;
  EpochSecrets s = epoch_secrets_from_joiner(suite, gs.joiner_secret, psk, gc.encoded());
  secure_zero(gs.joiner_secret);
  require(verify_confirmation_tag(suite, s.confirmation_key, gc.confirmed_transcript_hash, gi.confirmation_tag),
          ErrorKind::protocol, "invalid GroupInfo confirmation tag");

  g.keys_ = std::move(keys);
  g.own_ = *own;
  g.signature_priv_ = Bytes(signature_priv.begin(), signature_priv.end());
  // The secret tree and resumption PSK are still empty here, so nothing is archived or stored.
  g.enter_epoch(std::move(tree), gc, std::move(s), gi.confirmation_tag);
  return g;
}

std::pair<Group, MlsMessage> Group::join_external(const CipherSuite& suite, const GroupInfo& gi,
                                                  const RatchetTree* given_tree, const MemberIdentity& me,
                                                  std::optional<LeafIndex> resync, Bytes authenticated_data,
                                                  GroupOptions options) {
  RatchetTree tree = tree_for_join(suite, gi, given_tree);
  check_group_info_and_tree(suite, gi, tree);
  const Extension* ext_pub = gi.extensions.find(extension_type::external_pub);
  require(ext_pub != nullptr, ErrorKind::protocol, "GroupInfo has no external_pub");
  // The extension data is one opaque vector, as encode_external_pub writes it.
  const Bytes external_pub = decode_all(ext_pub->data, [](Reader& r) { return r.opaque_bytes(); });

  hpke::SenderSetup setup = hpke::setup_base_s(suite, external_pub, {});
  Bytes init_secret = setup.context.export_secret(as_view(kExternalInitLabel), suite.hash_size());

  Group g(suite, options);
  // The context is still the GroupInfo's epoch, so the commit is framed and signed for the epoch
  // the members are in.
  g.context_ = gi.group_context;
  g.context_bytes_ = g.context_.encoded();
  g.signature_priv_ = me.signature_priv;

  std::vector<ResolvedProposal> list;
  Commit commit;
  std::vector<Proposal> proposals{Proposal{ExternalInit{setup.enc}}};
  // A resync removes the caller's old leaf in the same commit.
  if (resync) proposals.push_back(Proposal{Remove{*resync}});
  // A new_member_commit sender carries no leaf index; 0 is written.
  const Sender sender{SenderType::new_member_commit, 0};
  for (auto& p : proposals) {
    list.push_back(ResolvedProposal{p, sender, {}});
    commit.proposals.push_back(ProposalOrRef{p});
  }
  // No PSK is proposed here, so rejecting every PSK does not restrict this commit.
  ProposalContext pc{suite, options, g.context_, tree, [](const PreSharedKeyId&) { return false; }};
  AppliedProposals a = apply_proposals(pc, list, std::nullopt);

  LeafNode leaf;
  leaf.signature_key = me.signature_pub;
  leaf.credential = me.credential;
  leaf.capabilities = me.capabilities;
  leaf.extensions = me.leaf_extensions;
  leaf.source = LeafNodeSource::commit;
  leaf.encryption_key = suite.kem_generate().pub;  // replaced by create_path
  // Added after the proposals are applied, the same point where process_commit adds its
  // placeholder.
  const LeafIndex own = a.tree.add_leaf(leaf);

  GroupContext next = g.context_;
  next.epoch += 1;
  next.extensions = a.extensions;
  TreeKeys keys;
  // Starts from empty TreeKeys; create_path fills in the keys of the new leaf and its path.
  PathSecrets ps = create_path(a.tree, keys, own, leaf, me.signature_priv, next.group_id);
  next.tree_hash = a.tree.tree_hash();
  // Encrypted under the provisional context, with no joiners excluded.
  commit.path = encrypt_path(a.tree, ps, next.encoded(), {});

  FramedContent fc;
  fc.group_id = g.context_.group_id;
  fc.epoch = g.context_.epoch;
  fc.sender = sender;
  fc.authenticated_data = std::move(authenticated_data);
  fc.content = std::move(commit);
  AuthenticatedContent ac = sign_content(suite, WireFormat::public_message, std::move(fc), me.signature_priv, g.context_bytes_);
  // The joiner has no interim transcript hash of its own. It derives it from the GroupInfo's
  // confirmed transcript hash and confirmation tag, as enter_epoch does for members.
  const Bytes interim = interim_transcript_hash(suite, g.context_.confirmed_transcript_hash, gi.confirmation_tag);
  next.confirmed_transcript_hash = confirmed_transcript_hash(suite, interim, ac.confirmed_transcript_input());
  // No PSKs are used, so the PSK secret comes from an empty list.
  EpochSecrets s = epoch_secrets(suite, init_secret, ps.commit_secret, psk_secret(suite, {}), next.encoded());
  secure_zero(init_secret);
  ac.auth.confirmation_tag = confirmation_tag(suite, s.confirmation_key, next.confirmed_transcript_hash);
  const Bytes tag = ac.auth.confirmation_tag;

  MlsMessage msg;
  // A new_member_commit sender is not a member, so no membership tag is added and the empty key is
  // not used.
  msg.body = protect_public(suite, std::move(ac), {}, g.context_bytes_);

  g.keys_ = std::move(keys);
  g.own_ = own;
  // The joiner enters the new epoch at once. There is no pending state to merge or discard.
  g.enter_epoch(std::move(a.tree), std::move(next), std::move(s), tag);
  return {std::move(g), std::move(msg)};
}

// ---- other operations -------------------------------------------------------------------------

Bytes Group::export_secret(std::string_view label, BytesView context, size_t length) const {
  require(active_, ErrorKind::state, "not a member of the group any more");
  // Derived from the current epoch's exporter secret.
  return mls_exporter(*suite_, secrets_.exporter_secret, label, context, length);
}

// Describes the current epoch, using the confirmation tag stored when it was entered, and is
// signed by this member.
GroupInfo Group::group_info(bool with_ratchet_tree, bool with_external_pub) const {
  GroupInfo gi;
  gi.group_context = context_;
  if (with_ratchet_tree) gi.extensions.set(extension_type::ratchet_tree, encode_ratchet_tree(tree_));
  if (with_external_pub)
    gi.extensions.set(extension_type::external_pub,
                      encode_external_pub(external_key_pair(*suite_, secrets_.external_secret).pub));
  gi.confirmation_tag = confirmation_tag_;
  gi.signer = own_.value;
  gi.sign(*suite_, signature_priv_);
  return gi;
}

// An existing entry with the same id is overwritten.
void Group::add_external_psk(Bytes psk_id, Bytes psk) { external_psks_[std::move(psk_id)] = std::move(psk); }

// ---- state ------------------------------------------------------------------------------------

namespace {
// The first byte of serialized state; deserialize rejects any other value.
constexpr uint8_t kStateFormat = 1;
}

Bytes Group::serialize() const {
  // The writer size is only an initial hint.
  Writer w(4096 + 600 * tree_.leaf_count());
  w.u8(kStateFormat);
  w.u16(suite_->id());
  context_.encode(w);
  tree_.encode(w);
  keys_.encode(w);
  w.u32(own_.value);
  w.opaque(signature_priv_);
  // Only these eight secrets survive enter_epoch. deserialize reads them back in this exact order.
  for (const Bytes* b : {&secrets_.sender_data_secret, &secrets_.exporter_secret, &secrets_.external_secret,
                         &secrets_.confirmation_key, &secrets_.membership_key, &secrets_.resumption_psk,
                         &secrets_.epoch_authenticator, &secrets_.init_secret})
    w.opaque(*b);
  secret_tree_.encode(w);
  w.opaque(interim_transcript_hash_);
  w.opaque(confirmation_tag_);
  w.vector(proposals_, [](Writer& w, const CachedProposal& c) {
    w.opaque(c.ref);
    c.proposal.encode(w);
    c.sender.encode(w);
  });
  w.vector(own_updates_, [](Writer& w, const OwnUpdate& u) {
    w.opaque(u.ref);
    w.opaque(u.encryption_priv);
  });
  w.vector(resumption_psks_, [](Writer& w, const auto& e) {
    w.u64(e.first);
    w.opaque(e.second);
  });
  w.vector(external_psks_, [](Writer& w, const auto& e) {
    w.opaque(e.first);
    w.opaque(e.second);
  });
  w.vector(past_, [](Writer& w, const PastEpoch& p) {
    w.u64(p.epoch);
    w.opaque(p.context);
    p.tree.encode(w);
    p.secret_tree.encode(w);
    w.opaque(p.sender_data_secret);
  });
  // A pending commit is not written, so a restored group has none.
  w.u8(active_ ? 1 : 0);
  w.u8(reinit_ ? 1 : 0);
  return w.take();
}

Group Group::deserialize(const CipherSuite& suite, BytesView data, GroupOptions options) {
  Group g(suite, options);
  Reader r(data);
  // The format byte and cipher suite must match before anything else is read.
  require(r.u8() == kStateFormat, ErrorKind::decode, "unknown group state format");
  require(r.u16() == suite.id(), ErrorKind::decode, "group state of another cipher suite");
  g.context_ = GroupContext::decode(r);
  g.context_bytes_ = g.context_.encoded();
  g.tree_ = RatchetTree::decode(suite, r);
  g.keys_ = TreeKeys::decode(r);
  g.own_ = LeafIndex(r.u32());
  g.signature_priv_ = r.opaque_bytes();
  for (Bytes* b : {&g.secrets_.sender_data_secret, &g.secrets_.exporter_secret, &g.secrets_.external_secret,
                   &g.secrets_.confirmation_key, &g.secrets_.membership_key, &g.secrets_.resumption_psk,
                   &g.secrets_.epoch_authenticator, &g.secrets_.init_secret})
    *b = r.opaque_bytes();
  // The ratchet limits come from the options passed in now, not from the saved state.
  g.secret_tree_ = SecretTree::decode(suite, r, options.ratchet_limits);
  g.interim_transcript_hash_ = r.opaque_bytes();
  g.confirmation_tag_ = r.opaque_bytes();
  r.vector([&](Reader& r) {
    CachedProposal c;
    c.ref = r.opaque_bytes();
    c.proposal = Proposal::decode(r);
    c.sender = Sender::decode(r);
    g.proposals_.push_back(std::move(c));
  });
  r.vector([&](Reader& r) {
    OwnUpdate u;
    u.ref = r.opaque_bytes();
    u.encryption_priv = r.opaque_bytes();
    g.own_updates_.push_back(std::move(u));
  });
  r.vector([&](Reader& r) {
    const uint64_t epoch = r.u64();
    g.resumption_psks_[epoch] = r.opaque_bytes();
  });
  r.vector([&](Reader& r) {
    Bytes id = r.opaque_bytes();
    g.external_psks_[std::move(id)] = r.opaque_bytes();
  });
  r.vector([&](Reader& r) {
    // The fields are read into locals first, since the evaluation order of function arguments is
    // unspecified. Only one read is left inside the emplace_back call.
    const uint64_t epoch = r.u64();
    Bytes context = r.opaque_bytes();
    RatchetTree tree = RatchetTree::decode(suite, r);
    SecretTree secret_tree = SecretTree::decode(suite, r, options.ratchet_limits);
    g.past_.emplace_back(epoch, std::move(context), std::move(tree), std::move(secret_tree), r.opaque_bytes());
  });
  const uint8_t active = r.u8();
  // The flags must be exactly 0 or 1.
  require(active <= 1, ErrorKind::decode, "invalid group state");
  g.active_ = active == 1;
  const uint8_t reinit = r.u8();
  require(reinit <= 1, ErrorKind::decode, "invalid group state");
  g.reinit_ = reinit == 1;
  // Trailing bytes are rejected.
  r.expect_done();
  // An active group must still hold its own leaf; a removed member's saved state may lack it.
  require(g.tree_.leaf(g.own_) != nullptr || !g.active_, ErrorKind::decode, "group state without its own leaf");
  return g;
}

}  // namespace mls
