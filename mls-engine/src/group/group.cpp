#include "group/group.h"

#include <algorithm>

#include "crypto/labeled.h"
#include "schedule/transcript.h"

namespace mls {

namespace {

constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";

struct CachedProposal {
  Bytes ref;
  Proposal proposal;
  Sender sender;
};

}  // namespace

struct Group::State {
  GroupContext context;
  Bytes context_bytes;
  RatchetTree tree;
  TreeKeys keys;
  Bytes interim_transcript_hash;
  Bytes init_secret;
  Bytes sender_data_secret;
  Bytes exporter_secret;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes epoch_authenticator;
  SecretTree secret_tree;

  Bytes signature_priv;
  bool active = true;
  std::vector<CachedProposal> proposals;
  std::map<Bytes, Bytes> pending_leaf_keys;  // encryption public key -> private key (own Updates)
  std::map<Bytes, Bytes> external_psks;
  std::deque<std::pair<uint64_t, Bytes>> resumption_psks;  // (epoch, psk), oldest first
  std::unique_ptr<State> pending;                          // own commit, not yet merged

  explicit State(const CipherSuite& suite) : tree(suite) {}
  ~State() {
    for (Bytes* b : {&init_secret, &sender_data_secret, &exporter_secret, &external_secret, &confirmation_key,
                     &membership_key, &resumption_psk, &signature_priv})
      secure_zero(*b);
    for (auto& [_, v] : pending_leaf_keys) secure_zero(v);
    for (auto& [_, v] : external_psks) secure_zero(v);
    for (auto& [_, v] : resumption_psks) secure_zero(v);
  }

  LeafIndex self() const { return keys.self(); }

  void set_context(GroupContext gc) {
    context = std::move(gc);
    context_bytes = context.encoded();
  }

  // Installs the secrets of a new epoch.
  void set_secrets(const CipherSuite& suite, EpochSecrets& s, const RatchetLimits& limits) {
    init_secret = std::move(s.init_secret);
    sender_data_secret = std::move(s.sender_data_secret);
    exporter_secret = std::move(s.exporter_secret);
    external_secret = std::move(s.external_secret);
    confirmation_key = std::move(s.confirmation_key);
    membership_key = std::move(s.membership_key);
    resumption_psk = std::move(s.resumption_psk);
    epoch_authenticator = std::move(s.epoch_authenticator);
    secret_tree = SecretTree(suite, s.encryption_secret, tree.leaf_count(), limits);
    s.wipe();
  }
};

namespace {

Bytes zeros(const CipherSuite& suite) { return Bytes(suite.hash_size(), 0); }

bool path_required_type(uint16_t type) {
  return type == proposal_type::update || type == proposal_type::remove || type == proposal_type::external_init ||
         type == proposal_type::group_context_extensions;
}

std::vector<uint16_t> extension_types(const ExtensionList& list) {
  std::vector<uint16_t> out;
  for (const auto& e : list.items()) out.push_back(e.type);
  return out;
}

std::optional<RequiredCapabilities> required_capabilities(const ExtensionList& list) {
  const Extension* e = list.find(extension_type::required_capabilities);
  if (!e) return std::nullopt;
  return decode_all(e->data, RequiredCapabilities::decode);
}

struct ExternalSender {
  Bytes signature_key;
  Credential credential;
};

std::vector<ExternalSender> external_senders(const ExtensionList& list) {
  std::vector<ExternalSender> out;
  const Extension* e = list.find(extension_type::external_senders);
  if (!e) return out;
  Reader r(e->data);
  r.vector([&](Reader& in) {
    ExternalSender s;
    s.signature_key = in.opaque_bytes();
    s.credential = Credential::decode(in);
    out.push_back(std::move(s));
  });
  r.expect_done();
  return out;
}

Bytes encode_external_pub(BytesView pub) {
  return encode_with([&](Writer& w) { w.opaque(pub); });
}

// A proposal with the sender that proposed it (for validation and application).
struct Entry {
  const Proposal* proposal;
  Sender sender;
};

// The result of applying a proposal list to the old state (section 12.3).
struct Applied {
  RatchetTree tree;
  ExtensionList extensions;
  std::vector<LeafIndex> added;
  std::vector<const KeyPackage*> added_key_packages;
  std::vector<PreSharedKeyId> psks;
  std::optional<Bytes> external_init;
  bool path_required = false;
  bool reinit = false;
  bool removes_self = false;
  std::vector<LeafIndex> updated;
};

}  // namespace

Group::Group(const CipherSuite& suite, GroupConfig config)
    : suite_(&suite), config_(config), state_(std::make_unique<State>(suite)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

const GroupContext& Group::context() const { return state_->context; }
const Bytes& Group::group_id() const { return state_->context.group_id; }
uint64_t Group::epoch() const { return state_->context.epoch; }
const RatchetTree& Group::tree() const { return state_->tree; }
LeafIndex Group::own_leaf() const { return state_->self(); }
const Bytes& Group::epoch_authenticator() const { return state_->epoch_authenticator; }
bool Group::active() const { return state_->active; }

namespace {

// Leaf validation of section 7.3 against the current members, beyond validate_leaf_node.
void check_leaf_against_tree(const RatchetTree& tree, const LeafNode& leaf, std::optional<LeafIndex> replacing,
                             std::span<const LeafIndex> ignore) {
  for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
    LeafIndex li(i);
    const LeafNode* other = tree.leaf(li);
    if (!other || (replacing && *replacing == li)) continue;
    if (std::find(ignore.begin(), ignore.end(), li) != ignore.end()) continue;
    require(other->signature_key != leaf.signature_key, ErrorKind::protocol,
            "signature key already used by another member");
    require(other->encryption_key != leaf.encryption_key, ErrorKind::protocol,
            "encryption key already used by another member");
    require(other->capabilities.supports_credential(leaf.credential.type), ErrorKind::protocol,
            "a member does not support the new credential type");
    require(leaf.capabilities.supports_credential(other->credential.type), ErrorKind::protocol,
            "leaf does not support a credential type in use");
  }
}

}  // namespace

// Validates and applies a proposal list (sections 12.2 and 12.3). `committer` is the member
// leaf of a regular commit; external commits pass nullopt.
static Applied apply_proposals(const CipherSuite& suite, const GroupConfig& config, const Group::State& s,
                               std::span<const Entry> entries, std::optional<LeafIndex> committer) {
  const bool external = !committer.has_value();
  Applied a{s.tree, s.context.extensions, {}, {}, {}, {}, false, false, false, {}};

  const Proposal* gce = nullptr;
  std::vector<const Entry*> updates, removes, adds;
  size_t external_inits = 0;
  for (const Entry& e : entries) {
    const uint16_t type = e.proposal->type();
    a.path_required = a.path_required || path_required_type(type);
    switch (type) {
      case proposal_type::add: adds.push_back(&e); break;
      case proposal_type::update: updates.push_back(&e); break;
      case proposal_type::remove: removes.push_back(&e); break;
      case proposal_type::psk: {
        const PreSharedKeyId& id = e.proposal->get<PreSharedKey>()->psk;
        require(id.psk_nonce.size() == suite.hash_size(), ErrorKind::protocol, "PSK nonce has the wrong length");
        require(id.type == PskType::external || id.usage == ResumptionPskUsage::application, ErrorKind::protocol,
                "resumption PSK proposal with a usage other than application");
        require(std::find(a.psks.begin(), a.psks.end(), id) == a.psks.end(), ErrorKind::protocol,
                "duplicate PSK proposal");
        a.psks.push_back(id);
        break;
      }
      case proposal_type::reinit: {
        a.reinit = true;
        const ReInit* ri = e.proposal->get<ReInit>();
        require(ri->version >= kProtocolVersionMls10, ErrorKind::protocol, "ReInit to an older protocol version");
        break;
      }
      case proposal_type::external_init:
        ++external_inits;
        a.external_init = e.proposal->get<ExternalInit>()->kem_output;
        break;
      case proposal_type::group_context_extensions:
        require(gce == nullptr, ErrorKind::protocol, "more than one GroupContextExtensions proposal");
        gce = e.proposal;
        break;
    }
  }
  if (a.reinit) require(entries.size() == 1, ErrorKind::protocol, "ReInit proposal together with other proposals");
  if (external) {
    require(external_inits == 1, ErrorKind::protocol, "external commit needs exactly one ExternalInit");
    require(removes.size() <= 1 && adds.empty() && updates.empty() && gce == nullptr && !a.reinit,
            ErrorKind::protocol, "proposal not allowed in an external commit");
  } else {
    require(external_inits == 0, ErrorKind::protocol, "ExternalInit in a regular commit");
  }

  // Group context extensions first: later checks use the new ones.
  if (gce) {
    a.extensions = gce->get<GroupContextExtensions>()->extensions;
    auto required = required_capabilities(a.extensions);
    auto types = extension_types(a.extensions);
    for (uint32_t i = 0; i < s.tree.leaf_count(); ++i) {
      const LeafNode* leaf = s.tree.leaf(LeafIndex(i));
      if (!leaf) continue;
      for (uint16_t t : types)
        require(leaf->capabilities.supports_extension(t), ErrorKind::protocol,
                "a member does not support a new group context extension");
      if (required)
        require(required->satisfied_by(leaf->capabilities), ErrorKind::protocol,
                "a member lacks a newly required capability");
    }
    external_senders(a.extensions);  // must decode
  }
  auto required = required_capabilities(a.extensions);
  auto group_types = extension_types(a.extensions);

  std::vector<LeafIndex> touched;
  auto touch = [&](LeafIndex leaf) {
    require(std::find(touched.begin(), touched.end(), leaf) == touched.end(), ErrorKind::protocol,
            "several Update or Remove proposals for the same leaf");
    touched.push_back(leaf);
  };

  for (const Entry* e : updates) {
    require(e->sender.type == SenderType::member, ErrorKind::protocol, "Update from a non-member");
    LeafIndex sender(e->sender.index);
    require(!committer || sender != *committer, ErrorKind::protocol, "commit contains the committer's own Update");
    const LeafNode* old = s.tree.leaf(sender);
    require(old != nullptr, ErrorKind::protocol, "Update from a blank leaf");
    const LeafNode& leaf = e->proposal->get<Update>()->leaf_node;
    LeafNodeCheck check;
    check.expected_source = LeafNodeSource::update;
    check.group_id = s.context.group_id;
    check.index = sender;
    check.required = required ? &*required : nullptr;
    check.group_extensions = group_types;
    validate_leaf_node(suite, leaf, check);
    require(leaf.encryption_key != old->encryption_key, ErrorKind::protocol,
            "Update keeps the old encryption key");
    check_leaf_against_tree(s.tree, leaf, sender, {});
    touch(sender);
    a.tree.update_leaf(sender, leaf);
    a.updated.push_back(sender);
  }

  std::vector<LeafIndex> removed;
  for (const Entry* e : removes) {
    LeafIndex leaf = e->proposal->get<Remove>()->removed;
    require(leaf.value < a.tree.leaf_count() && a.tree.leaf(leaf) != nullptr, ErrorKind::protocol,
            "Remove of a blank or missing leaf");
    require(!committer || leaf != *committer, ErrorKind::protocol, "commit removes the committer");
    touch(leaf);
    if (leaf == s.self()) a.removes_self = true;
    removed.push_back(leaf);
    a.tree.remove_leaf(leaf);
  }

  KeyPackageCheck kp_check;
  kp_check.cipher_suite = suite.id();
  kp_check.clock = config.clock;
  kp_check.required = required ? &*required : nullptr;
  kp_check.group_extensions = group_types;
  for (const Entry* e : adds) {
    const KeyPackage& kp = e->proposal->get<Add>()->key_package;
    validate_key_package(suite, kp, kp_check);
    check_leaf_against_tree(a.tree, kp.leaf_node, std::nullopt, {});
    a.added.push_back(a.tree.add_leaf(kp.leaf_node));
    a.added_key_packages.push_back(&kp);
  }
  return a;
}

namespace {

// The signature key of a sender of the current epoch (members and external senders).
Bytes sender_signature_key(const Group::State& s, const AuthenticatedContent& ac) {
  const Sender& sender = ac.content.sender;
  switch (sender.type) {
    case SenderType::member: {
      const LeafNode* leaf = s.tree.leaf(LeafIndex(sender.index));
      require(leaf != nullptr, ErrorKind::protocol, "message from an unknown member");
      return leaf->signature_key;
    }
    case SenderType::external: {
      auto senders = external_senders(s.context.extensions);
      require(sender.index < senders.size(), ErrorKind::protocol, "message from an unknown external sender");
      return senders[sender.index].signature_key;
    }
    case SenderType::new_member_commit: {
      const Commit* c = std::get_if<Commit>(&ac.content.content);
      require(c != nullptr && c->path.has_value(), ErrorKind::protocol, "new member commit without a path");
      return c->path->leaf_node.signature_key;
    }
    case SenderType::new_member_proposal: {
      const Proposal* p = std::get_if<Proposal>(&ac.content.content);
      require(p != nullptr && p->get<Add>() != nullptr, ErrorKind::protocol,
              "new member proposal that is not an Add");
      return p->get<Add>()->key_package.leaf_node.signature_key;
    }
  }
  fail(ErrorKind::protocol, "unknown sender type");
}

}  // namespace

// ---- PSKs ----

static Bytes resolve_psk(const Group::State& s, const PreSharedKeyId& id, const PskLookup& lookup) {
  if (id.type == PskType::external) {
    if (auto it = s.external_psks.find(id.psk_id); it != s.external_psks.end()) return it->second;
  } else if (id.psk_group_id == s.context.group_id) {
    if (id.psk_epoch == s.context.epoch && !s.resumption_psk.empty()) return s.resumption_psk;
    for (const auto& [epoch, psk] : s.resumption_psks)
      if (epoch == id.psk_epoch) return psk;
  }
  if (lookup)
    if (auto psk = lookup(id)) return *psk;
  fail(ErrorKind::protocol, "PSK not available");
}

static Bytes compute_psk_secret(const CipherSuite& suite, const Group::State& s, std::span<const PreSharedKeyId> ids,
                                const PskLookup& lookup = {}) {
  if (ids.empty()) return zeros(suite);
  std::vector<Bytes> secrets;
  std::vector<PskWithSecret> psks;
  secrets.reserve(ids.size());
  for (const auto& id : ids) secrets.push_back(resolve_psk(s, id, lookup));
  for (size_t i = 0; i < ids.size(); ++i) psks.push_back({&ids[i], secrets[i]});
  Bytes out = psk_secret(suite, psks);
  for (auto& b : secrets) secure_zero(b);
  return out;
}

// The state of the next epoch, carrying over what outlives an epoch.
static std::unique_ptr<Group::State> next_state(const CipherSuite& suite, const GroupConfig& config,
                                                const Group::State& old) {
  auto next = std::make_unique<Group::State>(suite);
  next->signature_priv = old.signature_priv;
  next->external_psks = old.external_psks;
  next->resumption_psks = old.resumption_psks;
  if (!old.resumption_psk.empty()) next->resumption_psks.emplace_back(old.context.epoch, old.resumption_psk);
  while (next->resumption_psks.size() > config.resumption_psk_epochs) next->resumption_psks.pop_front();
  return next;
}

// ---- creation ----

Group Group::create(const CipherSuite& suite, Bytes group_id, const Signer& signer, ExtensionList group_extensions,
                    GroupConfig config, Capabilities capabilities) {
  Group g(suite, config);
  State& s = *g.state_;
  KeyPair enc = suite.kem_generate();
  LeafNode leaf;
  leaf.encryption_key = enc.pub;
  leaf.signature_key = signer.signature_pub;
  leaf.credential = signer.credential;
  leaf.capabilities = std::move(capabilities);
  leaf.source = LeafNodeSource::key_package;
  uint64_t now = config.clock ? config.clock->now() : 0;
  leaf.lifetime = Lifetime{now > 3600 ? now - 3600 : 0, now + 7257600};
  leaf.sign(suite, signer.signature_priv, {}, LeafIndex(0));
  for (const auto& e : group_extensions.items())
    require(leaf.capabilities.supports_extension(e.type), ErrorKind::invalid_arg,
            "creator does not support a group context extension");

  s.tree = RatchetTree::with_leaf(suite, std::move(leaf));
  s.keys = TreeKeys(LeafIndex(0), std::move(enc));
  s.signature_priv = signer.signature_priv;

  GroupContext gc;
  gc.cipher_suite = suite.id();
  gc.group_id = std::move(group_id);
  gc.epoch = 0;
  gc.tree_hash = s.tree.tree_hash();
  gc.extensions = std::move(group_extensions);
  s.set_context(std::move(gc));

  Bytes init = suite.random_bytes(suite.hash_size());
  EpochSecrets secrets = epoch_secrets(suite, init, zeros(suite), zeros(suite), s.context_bytes);
  secure_zero(init);
  Bytes tag = confirmation_tag(suite, secrets.confirmation_key, s.context.confirmed_transcript_hash);
  s.interim_transcript_hash = interim_transcript_hash(suite, s.context.confirmed_transcript_hash, tag);
  s.set_secrets(suite, secrets, config.ratchet_limits);
  return g;
}

// ---- sending ----

MlsMessage Group::protect(FramedContent content, BytesView) {
  State& s = *state_;
  require(s.active, ErrorKind::state, "not a member of the group any more");
  const WireFormat wf = config_.encrypt_handshake || content.content_type() == ContentType::application
                            ? WireFormat::private_message
                            : WireFormat::public_message;
  AuthenticatedContent ac = sign_content(*suite_, wf, std::move(content), s.signature_priv, s.context_bytes);
  if (wf == WireFormat::private_message)
    return MlsMessage{kProtocolVersionMls10,
                      protect_private(*suite_, ac, s.secret_tree, s.sender_data_secret, {config_.padding_block})};
  return MlsMessage{kProtocolVersionMls10, protect_public(*suite_, std::move(ac), s.membership_key, s.context_bytes)};
}

static FramedContent member_content(const Group::State& s, BytesView authenticated_data) {
  FramedContent fc;
  fc.group_id = s.context.group_id;
  fc.epoch = s.context.epoch;
  fc.sender = Sender::member(s.self());
  fc.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  return fc;
}

MlsMessage Group::encrypt_application(BytesView plaintext, BytesView authenticated_data) {
  FramedContent fc = member_content(*state_, authenticated_data);
  fc.content = Bytes(plaintext.begin(), plaintext.end());
  return protect(std::move(fc), {});
}

MlsMessage Group::send_proposal(Proposal proposal, BytesView authenticated_data) {
  State& s = *state_;
  require(s.active, ErrorKind::state, "not a member of the group any more");
  FramedContent fc = member_content(s, authenticated_data);
  fc.content = proposal;
  const WireFormat wf = config_.encrypt_handshake ? WireFormat::private_message : WireFormat::public_message;
  AuthenticatedContent ac = sign_content(*suite_, wf, std::move(fc), s.signature_priv, s.context_bytes);
  s.proposals.push_back(CachedProposal{proposal_ref(*suite_, ac.encode()), std::move(proposal), Sender::member(s.self())});
  if (wf == WireFormat::private_message)
    return MlsMessage{kProtocolVersionMls10,
                      protect_private(*suite_, ac, s.secret_tree, s.sender_data_secret, {config_.padding_block})};
  return MlsMessage{kProtocolVersionMls10, protect_public(*suite_, std::move(ac), s.membership_key, s.context_bytes)};
}

MlsMessage Group::propose_add(const KeyPackage& key_package, BytesView authenticated_data) {
  return send_proposal(Proposal{Add{key_package}}, authenticated_data);
}

MlsMessage Group::propose_update(BytesView authenticated_data) {
  State& s = *state_;
  const LeafNode* current = s.tree.leaf(s.self());
  require(current != nullptr, ErrorKind::state, "own leaf is blank");
  KeyPair enc = suite_->kem_generate();
  LeafNode leaf = *current;
  leaf.encryption_key = enc.pub;
  leaf.source = LeafNodeSource::update;
  leaf.lifetime = {};
  leaf.parent_hash.clear();
  leaf.sign(*suite_, s.signature_priv, s.context.group_id, s.self());
  s.pending_leaf_keys[enc.pub] = std::move(enc.priv);
  return send_proposal(Proposal{Update{std::move(leaf)}}, authenticated_data);
}

MlsMessage Group::propose_remove(LeafIndex removed, BytesView authenticated_data) {
  return send_proposal(Proposal{Remove{removed}}, authenticated_data);
}

MlsMessage Group::propose_psk(const PreSharedKeyId& psk, BytesView authenticated_data) {
  return send_proposal(Proposal{PreSharedKey{psk}}, authenticated_data);
}

MlsMessage Group::propose_group_context_extensions(ExtensionList extensions, BytesView authenticated_data) {
  return send_proposal(Proposal{GroupContextExtensions{std::move(extensions)}}, authenticated_data);
}

void Group::add_external_psk(Bytes psk_id, Bytes psk) { state_->external_psks[std::move(psk_id)] = std::move(psk); }

PreSharedKeyId Group::external_psk_id(Bytes psk_id) const {
  return PreSharedKeyId::external(std::move(psk_id), suite_->random_bytes(suite_->hash_size()));
}

PreSharedKeyId Group::resumption_psk_id(uint64_t epoch) const {
  return PreSharedKeyId::resumption(ResumptionPskUsage::application, state_->context.group_id, epoch,
                                    suite_->random_bytes(suite_->hash_size()));
}

Bytes Group::export_secret(std::string_view label, BytesView context, size_t length) const {
  require(state_->active, ErrorKind::state, "not a member of the group any more");
  return mls_exporter(*suite_, state_->exporter_secret, label, context, length);
}

GroupInfo Group::group_info(bool with_tree, bool with_external_pub) const {
  const State& s = *state_;
  GroupInfo info;
  info.group_context = s.context;
  if (with_tree) info.extensions.set(extension_type::ratchet_tree, s.tree.encode());
  if (with_external_pub)
    info.extensions.set(extension_type::external_pub,
                        encode_external_pub(external_key_pair(*suite_, s.external_secret).pub));
  info.confirmation_tag = confirmation_tag(*suite_, s.confirmation_key, s.context.confirmed_transcript_hash);
  info.signer = s.self().value;
  info.sign(*suite_, s.signature_priv);
  return info;
}

// ---- commits ----

namespace {

// Everything a commit produces, whether created locally or received.
struct CommitBuild {
  std::unique_ptr<Group::State> state;
  AuthenticatedContent content;
  std::optional<PathSecrets> path_secrets;
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes psk_secret;
};

}  // namespace

CommitResult Group::commit(CommitOptions options) {
  State& s = *state_;
  require(s.active, ErrorKind::state, "not a member of the group any more");
  const CipherSuite& suite = *suite_;
  const LeafIndex self = s.self();

  std::vector<Entry> entries;
  Commit commit;
  for (const auto& p : s.proposals) {
    entries.push_back(Entry{&p.proposal, p.sender});
    commit.proposals.push_back(ProposalOrRef{p.ref});
  }
  for (const auto& p : options.proposals) {
    entries.push_back(Entry{&p, Sender::member(self)});
    commit.proposals.push_back(ProposalOrRef{p});
  }
  Applied a = apply_proposals(suite, config_, s, entries, self);
  const bool with_path = options.force_path || a.path_required || entries.empty();

  auto next = next_state(suite, config_, s);
  next->tree = a.tree;
  next->keys = s.keys;

  GroupContext gc = s.context;
  gc.epoch = s.context.epoch + 1;
  gc.extensions = a.extensions;
  Bytes commit_secret = zeros(suite);
  std::optional<PathSecrets> path_secrets;
  if (with_path) {
    const LeafNode* current = next->tree.leaf(self);
    require(current != nullptr, ErrorKind::state, "own leaf is blank");
    path_secrets = create_path(next->tree, next->keys, self, *current, s.signature_priv, s.context.group_id);
    gc.tree_hash = next->tree.tree_hash();
    commit.path = encrypt_path(next->tree, *path_secrets, gc.encoded(), a.added);
    commit_secret = path_secrets->commit_secret;
  } else {
    gc.tree_hash = next->tree.tree_hash();
    next->keys.prune(next->tree);
  }
  Bytes psk = compute_psk_secret(suite, s, a.psks);

  FramedContent fc = member_content(s, options.authenticated_data);
  fc.content = std::move(commit);
  const WireFormat wf = config_.encrypt_handshake ? WireFormat::private_message : WireFormat::public_message;
  AuthenticatedContent ac = sign_content(suite, wf, std::move(fc), s.signature_priv, s.context_bytes);

  gc.confirmed_transcript_hash =
      confirmed_transcript_hash(suite, s.interim_transcript_hash, ac.confirmed_transcript_input());
  next->set_context(std::move(gc));
  EpochSecrets secrets = epoch_secrets(suite, s.init_secret, commit_secret, psk, next->context_bytes);
  ac.auth.confirmation_tag = confirmation_tag(suite, secrets.confirmation_key, next->context.confirmed_transcript_hash);
  next->interim_transcript_hash =
      interim_transcript_hash(suite, next->context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  Bytes joiner = secrets.joiner_secret;
  Bytes welcome_key = secrets.welcome_secret;
  next->set_secrets(suite, secrets, config_.ratchet_limits);
  next->active = !a.removes_self;

  CommitResult result;
  if (wf == WireFormat::private_message)
    result.commit = MlsMessage{kProtocolVersionMls10,
                               protect_private(suite, ac, s.secret_tree, s.sender_data_secret, {config_.padding_block})};
  else
    result.commit = MlsMessage{kProtocolVersionMls10, protect_public(suite, ac, s.membership_key, s.context_bytes)};

  // GroupInfo of the new epoch, signed by us (before `next` takes over).
  {
    GroupInfo info;
    info.group_context = next->context;
    info.confirmation_tag = ac.auth.confirmation_tag;
    info.signer = self.value;
    info.sign(suite, s.signature_priv);
    result.group_info = info;
    if (!a.added.empty()) {
      GroupInfo welcome_info = info;
      if (options.ratchet_tree_in_welcome) {
        welcome_info.extensions.set(extension_type::ratchet_tree, next->tree.encode());
        welcome_info.sign(suite, s.signature_priv);
      }
      Welcome welcome;
      welcome.cipher_suite = suite.id();
      welcome.encrypted_group_info = encrypt_group_info(suite, welcome_key, welcome_info);
      for (size_t i = 0; i < a.added.size(); ++i) {
        const KeyPackage& kp = *a.added_key_packages[i];
        GroupSecrets gs;
        gs.joiner_secret = joiner;
        if (path_secrets)
          if (const Bytes* ps = path_secrets->secret_for(a.added[i], next->tree.leaf_count())) gs.path_secret = *ps;
        gs.psks = a.psks;
        welcome.secrets.push_back(
            encrypt_group_secrets(suite, kp.ref(suite), kp.init_key, welcome.encrypted_group_info, gs));
        secure_zero(gs.joiner_secret);
      }
      result.welcome = MlsMessage{kProtocolVersionMls10, std::move(welcome)};
    }
  }
  secure_zero(joiner);
  secure_zero(welcome_key);
  secure_zero(commit_secret);
  secure_zero(psk);
  s.pending = std::move(next);
  return result;
}

bool Group::has_pending_commit() const { return state_->pending != nullptr; }

void Group::merge_pending_commit() {
  require(state_->pending != nullptr, ErrorKind::state, "no pending commit");
  state_ = std::move(state_->pending);
}

void Group::discard_pending_commit() { state_->pending.reset(); }

// ---- receiving ----

static void apply_received_commit(const CipherSuite& suite, const GroupConfig& config,
                                  std::unique_ptr<Group::State>& state, const AuthenticatedContent& ac,
                                  Received& out) {
  Group::State& s = *state;
  const Commit& commit = std::get<Commit>(ac.content.content);
  const Sender& sender = ac.content.sender;
  const bool external = sender.type == SenderType::new_member_commit;
  require(sender.type == SenderType::member || external, ErrorKind::protocol, "commit from a non-member");
  require(!external || ac.wire_format == WireFormat::public_message, ErrorKind::protocol,
          "external commit not sent as a PublicMessage");

  std::vector<Entry> entries;
  for (const auto& por : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&por.content)) {
      require(external || p->type() != proposal_type::update, ErrorKind::protocol,
              "commit contains the committer's own Update");
      entries.push_back(Entry{p, sender});
    } else {
      require(!external, ErrorKind::protocol, "external commit with proposals by reference");
      const Bytes& ref = std::get<Bytes>(por.content);
      auto it = std::find_if(s.proposals.begin(), s.proposals.end(), [&](const auto& c) { return c.ref == ref; });
      require(it != s.proposals.end(), ErrorKind::protocol, "commit references an unknown proposal");
      entries.push_back(Entry{&it->proposal, it->sender});
    }
  }
  std::optional<LeafIndex> committer;
  if (!external) committer = LeafIndex(sender.index);
  Applied a = apply_proposals(suite, config, s, entries, committer);
  require(commit.path.has_value() || (!a.path_required && !entries.empty()), ErrorKind::protocol,
          "commit lacks a required path");

  auto next = next_state(suite, config, s);
  next->tree = std::move(a.tree);
  next->keys = s.keys;
  // Own Update committed by someone else: our leaf now holds the Update's key.
  if (const LeafNode* mine = next->tree.leaf(s.self()); mine && !a.removes_self)
    if (auto it = s.pending_leaf_keys.find(mine->encryption_key); it != s.pending_leaf_keys.end())
      next->keys.set(s.self().node(), KeyPair{it->second, mine->encryption_key});

  GroupContext gc = s.context;
  gc.epoch = s.context.epoch + 1;
  gc.extensions = a.extensions;
  Bytes commit_secret = zeros(suite);
  out.removed_self = a.removes_self;

  if (commit.path) {
    const UpdatePath& path = *commit.path;
    LeafIndex committer_leaf = committer ? *committer : next->tree.first_free_leaf();
    LeafNodeCheck check;
    check.expected_source = LeafNodeSource::commit;
    check.group_id = s.context.group_id;
    check.index = committer_leaf;
    auto required = required_capabilities(a.extensions);
    auto group_types = extension_types(a.extensions);
    check.required = required ? &*required : nullptr;
    check.group_extensions = group_types;
    validate_leaf_node(suite, path.leaf_node, check);
    if (external) {
      // Reserve the joiner's leaf; merge_path installs the real one.
      LeafNode placeholder = path.leaf_node;
      placeholder.encryption_key.clear();
      LeafIndex placed = next->tree.add_leaf(std::move(placeholder));
      require(placed == committer_leaf, ErrorKind::state, "external joiner placed at an unexpected leaf");
      check_leaf_against_tree(next->tree, path.leaf_node, committer_leaf, {});
    } else {
      const LeafNode* old = s.tree.leaf(committer_leaf);
      require(old != nullptr && old->encryption_key != path.leaf_node.encryption_key, ErrorKind::protocol,
              "commit keeps the committer's encryption key");
      check_leaf_against_tree(next->tree, path.leaf_node, committer_leaf, {});
    }
    merge_path(next->tree, committer_leaf, path);
    gc.tree_hash = next->tree.tree_hash();
    if (!a.removes_self) {
      DecryptedPath dp = decrypt_path(next->tree, next->keys, committer_leaf, path, gc.encoded(), a.added);
      commit_secret = dp.commit_secret;
    }
  } else {
    gc.tree_hash = next->tree.tree_hash();
  }
  if (a.removes_self) {
    // We cannot follow the group any further.
    s.active = false;
    s.proposals.clear();
    return;
  }
  next->keys.prune(next->tree);

  Bytes psk = compute_psk_secret(suite, s, a.psks);
  gc.confirmed_transcript_hash =
      confirmed_transcript_hash(suite, s.interim_transcript_hash, ac.confirmed_transcript_input());
  next->set_context(std::move(gc));

  Bytes init_secret = s.init_secret;
  if (a.external_init) {
    KeyPair external = external_key_pair(suite, s.external_secret);
    hpke::Context ctx = hpke::setup_base_r(suite, *a.external_init, external.priv, {});
    secure_zero(init_secret);
    init_secret = ctx.export_secret(as_view(kExternalInitLabel), suite.hash_size());
    secure_zero(external.priv);
  }
  EpochSecrets secrets = epoch_secrets(suite, init_secret, commit_secret, psk, next->context_bytes);
  secure_zero(init_secret);
  secure_zero(commit_secret);
  secure_zero(psk);
  require(verify_confirmation_tag(suite, secrets.confirmation_key, next->context.confirmed_transcript_hash,
                                  ac.auth.confirmation_tag),
          ErrorKind::protocol, "invalid confirmation tag");
  next->interim_transcript_hash =
      interim_transcript_hash(suite, next->context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  next->set_secrets(suite, secrets, config.ratchet_limits);
  state = std::move(next);
}

Received Group::process(const MlsMessage& message) {
  State& s = *state_;
  require(s.active, ErrorKind::state, "not a member of the group any more");
  const CipherSuite& suite = *suite_;
  AuthenticatedContent ac;
  if (const auto* pm = message.get<PublicMessage>()) {
    require(pm->content.group_id == s.context.group_id, ErrorKind::protocol, "message for another group");
    require(pm->content.epoch == s.context.epoch, ErrorKind::protocol, "message from another epoch");
    require(!(pm->content.sender.type == SenderType::member && pm->content.sender.index == s.self().value),
            ErrorKind::protocol, "cannot process a message sent by this member");
    ac = unprotect_public(suite, *pm, s.membership_key, s.context_bytes);
  } else if (const auto* pm = message.get<PrivateMessage>()) {
    require(pm->group_id == s.context.group_id, ErrorKind::protocol, "message for another group");
    require(pm->epoch == s.context.epoch, ErrorKind::protocol, "message from another epoch");
    ac = unprotect_private(suite, *pm, s.secret_tree, s.sender_data_secret);
    require(ac.content.sender.index != s.self().value, ErrorKind::protocol,
            "cannot process a message sent by this member");
  } else {
    fail(ErrorKind::protocol, "not a group message");
  }

  const Sender sender = ac.content.sender;
  require(sender.type != SenderType::member || s.tree.leaf(LeafIndex(sender.index)) != nullptr,
          ErrorKind::protocol, "message from an unknown member");
  require(ac.verify(suite, sender_signature_key(s, ac), s.context_bytes), ErrorKind::protocol,
          "invalid message signature");

  Received out;
  out.sender = sender;
  out.authenticated_data = ac.content.authenticated_data;
  switch (ac.content.content_type()) {
    case ContentType::application:
      require(sender.type == SenderType::member, ErrorKind::protocol, "application data from a non-member");
      out.kind = ReceivedKind::application;
      out.application_data = std::get<Bytes>(ac.content.content);
      return out;
    case ContentType::proposal: {
      const Proposal& p = std::get<Proposal>(ac.content.content);
      if (sender.type == SenderType::external) {
        const uint16_t t = p.type();
        require(t == proposal_type::add || t == proposal_type::remove || t == proposal_type::psk ||
                    t == proposal_type::reinit || t == proposal_type::group_context_extensions,
                ErrorKind::protocol, "proposal type not allowed from an external sender");
      }
      require(sender.type != SenderType::new_member_commit, ErrorKind::protocol, "proposal from a new member commit");
      out.kind = ReceivedKind::proposal;
      out.proposal = p;
      s.proposals.push_back(CachedProposal{proposal_ref(suite, ac.encode()), p, sender});
      return out;
    }
    case ContentType::commit:
      out.kind = ReceivedKind::commit;
      apply_received_commit(suite, config_, state_, ac, out);
      return out;
  }
  fail(ErrorKind::protocol, "unknown content type");
}

// ---- joining ----

static const RatchetTree& tree_for_join(const CipherSuite& suite, const GroupInfo& info, const RatchetTree* given,
                                        std::optional<RatchetTree>& holder) {
  if (const Extension* e = info.extensions.find(extension_type::ratchet_tree)) {
    holder = RatchetTree::decode(suite, e->data);
    return *holder;
  }
  require(given != nullptr, ErrorKind::invalid_arg, "no ratchet tree for the group");
  return *given;
}

static void check_joined_tree(const CipherSuite& suite, const GroupConfig& config, const GroupInfo& info,
                              const RatchetTree& tree) {
  require(tree.tree_hash() == info.group_context.tree_hash, ErrorKind::protocol,
          "ratchet tree does not match the group's tree hash");
  auto required = required_capabilities(info.group_context.extensions);
  auto group_types = extension_types(info.group_context.extensions);
  TreeCheck check;
  check.group_id = info.group_context.group_id;
  check.clock = config.clock;
  check.required = required ? &*required : nullptr;
  check.group_extensions = group_types;
  tree.validate(check);
  const LeafNode* signer = tree.leaf(LeafIndex(info.signer));
  require(signer != nullptr, ErrorKind::protocol, "GroupInfo signer is not a member");
  require(info.verify(suite, signer->signature_key), ErrorKind::protocol, "invalid GroupInfo signature");
}

Group Group::join(const CipherSuite& suite, const Welcome& welcome, const KeyPackagePrivate& own,
                  const RatchetTree* given_tree, const PskLookup& lookup, GroupConfig config) {
  const KeyPackage& kp = *own.key_package;
  require(welcome.cipher_suite == suite.id() && kp.cipher_suite == suite.id(), ErrorKind::protocol,
          "Welcome for another cipher suite");
  const EncryptedGroupSecrets* egs = welcome.find(kp.ref(suite));
  require(egs != nullptr, ErrorKind::protocol, "NoMatchingKeyPackage: the Welcome is not for this key package");
  GroupSecrets secrets = decrypt_group_secrets(suite, own.init_priv, *egs, welcome.encrypted_group_info);

  Group g(suite, config);
  State& s = *g.state_;
  size_t special = 0;
  for (const auto& id : secrets.psks)
    if (id.type == PskType::resumption && id.usage != ResumptionPskUsage::application) ++special;
  require(special <= 1, ErrorKind::protocol, "more than one reinit or branch PSK");
  Bytes psk = compute_psk_secret(suite, s, secrets.psks, lookup);
  Bytes welcome_key = welcome_secret(suite, secrets.joiner_secret, psk);
  GroupInfo info = decrypt_group_info(suite, welcome_key, welcome.encrypted_group_info);
  secure_zero(welcome_key);
  require(info.group_context.cipher_suite == suite.id(), ErrorKind::protocol, "GroupInfo for another cipher suite");
  if (special) require(info.group_context.epoch == 1, ErrorKind::protocol, "reinit or branch Welcome not at epoch 1");

  std::optional<RatchetTree> holder;
  const RatchetTree& tree = tree_for_join(suite, info, given_tree, holder);
  check_joined_tree(suite, config, info, tree);
  auto self = tree.find_leaf(kp.leaf_node);
  require(self.has_value(), ErrorKind::protocol, "own leaf not found in the ratchet tree");
  require(suite.kem_public_key(own.encryption_priv) == kp.leaf_node.encryption_key, ErrorKind::invalid_arg,
          "encryption key does not match the key package");

  s.tree = tree;
  s.keys = TreeKeys(*self, KeyPair{Bytes(own.encryption_priv.begin(), own.encryption_priv.end()),
                                   kp.leaf_node.encryption_key});
  s.signature_priv.assign(own.signature_priv.begin(), own.signature_priv.end());
  if (secrets.path_secret) {
    // The lowest common ancestor of our leaf and the signer's.
    NodeIndex a = self->node(), b = LeafIndex(info.signer).node();
    while (a != b) {
      if (tree_math::level(a) <= tree_math::level(b))
        a = tree_math::parent(a);
      else
        b = tree_math::parent(b);
    }
    Bytes rest = s.keys.implant(s.tree, a, *secrets.path_secret);
    secure_zero(rest);
  }
  s.set_context(info.group_context);
  EpochSecrets es = epoch_secrets_from_joiner(suite, std::move(secrets.joiner_secret), psk, s.context_bytes);
  secure_zero(psk);
  require(verify_confirmation_tag(suite, es.confirmation_key, s.context.confirmed_transcript_hash,
                                  info.confirmation_tag),
          ErrorKind::protocol, "invalid confirmation tag in the GroupInfo");
  s.interim_transcript_hash =
      interim_transcript_hash(suite, s.context.confirmed_transcript_hash, info.confirmation_tag);
  s.set_secrets(suite, es, config.ratchet_limits);
  return g;
}

Group::ExternalJoin Group::join_external(const CipherSuite& suite, const GroupInfo& info, const RatchetTree* given,
                                         const Signer& signer, GroupConfig config, std::optional<LeafIndex> resync,
                                         Capabilities capabilities) {
  require(info.group_context.cipher_suite == suite.id(), ErrorKind::protocol, "GroupInfo for another cipher suite");
  const Extension* pub_ext = info.extensions.find(extension_type::external_pub);
  require(pub_ext != nullptr, ErrorKind::protocol, "GroupInfo has no external_pub");
  Bytes external_pub = decode_all(pub_ext->data, [](Reader& r) { return r.opaque_bytes(); });

  std::optional<RatchetTree> holder;
  const RatchetTree& tree = tree_for_join(suite, info, given, holder);
  check_joined_tree(suite, config, info, tree);

  // The group as it is now, as far as an outsider knows it.
  State old(suite);
  old.tree = tree;
  old.set_context(info.group_context);
  old.interim_transcript_hash =
      interim_transcript_hash(suite, info.group_context.confirmed_transcript_hash, info.confirmation_tag);
  old.keys.set_self(LeafIndex(tree.leaf_count()));

  hpke::SenderSetup setup = hpke::setup_base_s(suite, external_pub, {});
  Bytes init_secret = setup.context.export_secret(as_view(kExternalInitLabel), suite.hash_size());

  std::vector<Proposal> proposals{Proposal{ExternalInit{setup.enc}}};
  if (resync) proposals.push_back(Proposal{Remove{*resync}});
  std::vector<Entry> entries;
  for (const auto& p : proposals) entries.push_back(Entry{&p, Sender{SenderType::new_member_commit, 0}});
  Applied a = apply_proposals(suite, config, old, entries, std::nullopt);

  Group g(suite, config);
  State& s = *g.state_;
  s.signature_priv = signer.signature_priv;
  s.tree = std::move(a.tree);

  LeafNode leaf;
  leaf.signature_key = signer.signature_pub;
  leaf.credential = signer.credential;
  leaf.capabilities = std::move(capabilities);
  leaf.encryption_key = suite.kem_generate().pub;  // replaced by create_path
  leaf.source = LeafNodeSource::commit;
  const LeafIndex self = s.tree.add_leaf(leaf);
  PathSecrets ps = create_path(s.tree, s.keys, self, leaf, signer.signature_priv, info.group_context.group_id);

  GroupContext gc = info.group_context;
  gc.epoch += 1;
  gc.extensions = a.extensions;
  gc.tree_hash = s.tree.tree_hash();
  Commit commit;
  for (auto& p : proposals) commit.proposals.push_back(ProposalOrRef{p});
  commit.path = encrypt_path(s.tree, ps, gc.encoded(), {});

  FramedContent fc;
  fc.group_id = info.group_context.group_id;
  fc.epoch = info.group_context.epoch;
  fc.sender = Sender{SenderType::new_member_commit, 0};
  fc.content = std::move(commit);
  AuthenticatedContent ac =
      sign_content(suite, WireFormat::public_message, std::move(fc), signer.signature_priv, old.context_bytes);

  Bytes psk = zeros(suite);
  gc.confirmed_transcript_hash =
      confirmed_transcript_hash(suite, old.interim_transcript_hash, ac.confirmed_transcript_input());
  s.set_context(std::move(gc));
  EpochSecrets secrets = epoch_secrets(suite, init_secret, ps.commit_secret, psk, s.context_bytes);
  secure_zero(init_secret);
  ac.auth.confirmation_tag = confirmation_tag(suite, secrets.confirmation_key, s.context.confirmed_transcript_hash);
  s.interim_transcript_hash =
      interim_transcript_hash(suite, s.context.confirmed_transcript_hash, ac.auth.confirmation_tag);
  s.set_secrets(suite, secrets, config.ratchet_limits);

  MlsMessage msg{kProtocolVersionMls10, protect_public(suite, std::move(ac), {}, old.context_bytes)};
  return ExternalJoin{std::move(g), std::move(msg)};
}

// ---- state serialisation ----

namespace {
constexpr uint32_t kStateFormat = 1;

void encode_state(Writer& w, const Group::State& s) {
  s.context.encode(w);
  s.tree.encode(w);
  s.keys.encode(w);
  w.opaque(s.interim_transcript_hash);
  for (const Bytes* b : {&s.init_secret, &s.sender_data_secret, &s.exporter_secret, &s.external_secret,
                         &s.confirmation_key, &s.membership_key, &s.resumption_psk, &s.epoch_authenticator,
                         &s.signature_priv})
    w.opaque(*b);
  s.secret_tree.encode(w);
  w.u8(s.active ? 1 : 0);
  w.vector(s.proposals, [](Writer& w, const CachedProposal& p) {
    w.opaque(p.ref);
    p.proposal.encode(w);
    p.sender.encode(w);
  });
  w.vector(s.pending_leaf_keys, [](Writer& w, const auto& kv) {
    w.opaque(kv.first);
    w.opaque(kv.second);
  });
  w.vector(s.external_psks, [](Writer& w, const auto& kv) {
    w.opaque(kv.first);
    w.opaque(kv.second);
  });
  w.vector(s.resumption_psks, [](Writer& w, const auto& kv) {
    w.u64(kv.first);
    w.opaque(kv.second);
  });
}

std::unique_ptr<Group::State> decode_state(const CipherSuite& suite, const GroupConfig& config, Reader& r) {
  auto s = std::make_unique<Group::State>(suite);
  s->set_context(GroupContext::decode(r));
  s->tree = RatchetTree::decode(suite, r);
  s->keys = TreeKeys::decode(r);
  s->interim_transcript_hash = r.opaque_bytes();
  for (Bytes* b : {&s->init_secret, &s->sender_data_secret, &s->exporter_secret, &s->external_secret,
                   &s->confirmation_key, &s->membership_key, &s->resumption_psk, &s->epoch_authenticator,
                   &s->signature_priv})
    *b = r.opaque_bytes();
  s->secret_tree = SecretTree::decode(suite, r, config.ratchet_limits);
  s->active = r.u8() != 0;
  r.vector([&](Reader& in) {
    CachedProposal p;
    p.ref = in.opaque_bytes();
    p.proposal = Proposal::decode(in);
    p.sender = Sender::decode(in);
    s->proposals.push_back(std::move(p));
  });
  r.vector([&](Reader& in) {
    Bytes k = in.opaque_bytes();
    s->pending_leaf_keys[std::move(k)] = in.opaque_bytes();
  });
  r.vector([&](Reader& in) {
    Bytes k = in.opaque_bytes();
    s->external_psks[std::move(k)] = in.opaque_bytes();
  });
  r.vector([&](Reader& in) {
    uint64_t e = in.u64();
    s->resumption_psks.emplace_back(e, in.opaque_bytes());
  });
  require(s->context.cipher_suite == suite.id(), ErrorKind::decode, "group state of another cipher suite");
  return s;
}

}  // namespace

Bytes Group::serialize() const {
  Writer w(4096);
  w.u32(kStateFormat);
  encode_state(w, *state_);
  w.u8(state_->pending ? 1 : 0);
  if (state_->pending) encode_state(w, *state_->pending);
  return w.take();
}

Group Group::deserialize(const CipherSuite& suite, BytesView data, GroupConfig config) {
  Reader r(data);
  require(r.u32() == kStateFormat, ErrorKind::decode, "unknown group state format");
  Group g(suite, config);
  g.state_ = decode_state(suite, config, r);
  if (r.u8() != 0) g.state_->pending = decode_state(suite, config, r);
  r.expect_done();
  return g;
}

}  // namespace mls
