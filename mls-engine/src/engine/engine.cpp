/*
 * Answers JSON requests for MLS client operations with JSON text, reporting success or a full
 * error message in an Outcome. call picks the operation by name, and every operation runs inside
 * run, which turns a Failure or any other std::exception into an unsuccessful Outcome. Within an
 * operation, step tags library errors with a prefix naming the failed stage. Clients sit in
 * clients_ by client id, each with a byte-keyed store (signature key, key packages with private
 * keys, serialized groups) and the Group objects loaded now. Loaded groups reach the store through
 * flush in the two export operations, and group operations find only loaded groups.
 */
#include "engine/engine.h"

#include <set>

#include <nlohmann/json.hpp>

#include "engine/base64.h"
#include "group/group.h"
#include "messages/grease.h"

namespace mls::engine {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// An operation failure carrying the complete error text.
struct Failure {
  // Already the whole message: step rethrows it untouched, so nested steps never stack prefixes.
  std::string text;
};

[[noreturn]] void fail_with(std::string prefix, const std::string& reason) { throw Failure{std::move(prefix) + reason}; }

// Runs `fn`, turning any library error into `prefix` + its reason.
template <typename Fn>
auto step(const char* prefix, Fn&& fn) -> decltype(fn()) {
  // A Failure passes through as is, and any other std::exception becomes a Failure of prefix plus
  // what(). Exceptions not derived from std::exception escape.
  try {
    return fn();
  } catch (const Failure&) {
    throw;
  } catch (const std::exception& e) {
    fail_with(prefix, e.what());
  }
}

// Store keys.
const std::string kSignatureKey = "signature_key";
// Store keys are a prefix followed by an id: key packages by their ref, groups by the group id's
// bytes. The signature key stands alone. join_from_welcome finds key packages by scanning for this
// prefix.
const std::string kKeyPackagePrefix = "key_package/";
const std::string kGroupPrefix = "group/";

// For example, prefix "group/" and id "g1" give the bytes of "group/g1".
Bytes store_key(const std::string& prefix, BytesView id) {
  Bytes k = to_bytes(prefix);
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

// A parse error becomes a Failure. The Failure for a non-object value is thrown inside the try,
// but it is not a json::exception, so it leaves unchanged.
json parse_request(std::string_view text) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) fail_with("invalid request JSON: ", "the request is not an object");
    return j;
  } catch (const json::exception& e) {
    fail_with("invalid request JSON: ", e.what());
  }
}

// Checks presence only; the value may be of any type, null included.
const json& field(const json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end()) fail_with("invalid request JSON: ", std::string("missing field `") + name + "`");
  return *it;
}

std::string text_field(const json& req, const char* name) {
  const json& v = field(req, name);
  if (!v.is_string()) fail_with("invalid request JSON: ", std::string("field `") + name + "` is not a text");
  return v.get<std::string>();
}

// Absent and null both mean no value; any other non-text value is an error.
std::optional<std::string> optional_text(const json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail_with("invalid request JSON: ", std::string("field `") + name + "` is not a text");
  return it->get<std::string>();
}

const json& object_field(const json& req, const char* name) {
  const json& v = field(req, name);
  if (!v.is_object()) fail_with("invalid request JSON: ", std::string("field `") + name + "` is not an object");
  return v;
}

std::optional<bool> optional_bool(const json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) fail_with("invalid request JSON: ", std::string("field `") + name + "` is not a boolean");
  return it->get<bool>();
}

// An empty array is accepted and gives an empty vector; one non-text element fails the whole
// field.
std::vector<std::string> text_array(const json& req, const char* name) {
  const json& v = field(req, name);
  if (!v.is_array()) fail_with("invalid request JSON: ", std::string("field `") + name + "` is not an array");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) fail_with("invalid request JSON: ", std::string("field `") + name + "` holds a non-text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Bytes decode_b64(const std::string& text) {
  try {
    return base64_decode(text);
  } catch (const std::exception& e) {
    fail_with("base64 decode failed: ", e.what());
  }
}

std::string to_text(BytesView b) { return std::string(b.begin(), b.end()); }

// Compact output with non-ASCII kept as is. Invalid UTF-8, as in a plaintext that is not text, is
// replaced rather than thrown, so such a response still serializes.
std::string dump(const ordered& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& e) {
    fail_with("failed to serialize response: ", e.what());
  }
}

// The credential identity bytes are taken as text without checking their encoding.
std::string identity_of(const LeafNode& leaf) { return to_text(leaf.credential.identity); }

// A key package in MLS wire encoding, with or without the MLSMessage wrapper.
KeyPackage decode_key_package(BytesView data) {
  // The first two 16-bit fields of an MLSMessage are the protocol version and the wire format, and
  // RFC 9420 gives key packages wire format 5. Input under four bytes or with other values is
  // decoded as a bare KeyPackage.
  Reader probe(data);
  if (data.size() >= 4 && probe.u16() == kProtocolVersionMls10 && probe.u16() == 5) {
    MlsMessage m = MlsMessage::parse(data);
    return *m.get<KeyPackage>();
  }
  return decode_all(data, KeyPackage::decode);
}

}  // namespace

// One client: its identity texts, signature key pair, persisted store and loaded groups. The
// destructor wipes the private key and every stored value, which include key package private keys
// and serialized groups.
struct Engine::Client {
  std::string user_id, device_id, identity;
  Bytes signature_priv, signature_pub;
  // Everything the client persists: signature key, key packages with their private parts, groups.
  std::map<Bytes, Bytes> store;
  // Groups in use in this page load; written back to the store when exported.
  std::map<std::string, Group, std::less<>> groups;

  ~Client() {
    secure_zero(signature_priv);
    for (auto& [_, v] : store) secure_zero(v);
  }

  // With GREASE values in the capabilities and leaf extensions it publishes.
  MemberIdentity member(const CipherSuite& suite) const {
    // Copies the signature keys into the identity given to Group::create.
    MemberIdentity me;
    me.credential = Credential::basic(to_bytes(identity));
    me.signature_priv = signature_priv;
    me.signature_pub = signature_pub;
    add_grease(suite, me.capabilities, me.leaf_extensions);
    return me;
  }

  // Overwrites the group's entry under "group/" plus its id with the group's current
  // serialization.
  void flush(const std::string& group_id, const Group& g) { store[store_key(kGroupPrefix, as_view(group_id))] = g.serialize(); }
  void flush_all() {
    for (const auto& [id, g] : groups) flush(id, g);
  }
};

namespace {

// Handshake messages are encrypted unless public_handshake is set.
GroupOptions group_options(const Clock* clock, const EngineOptions& options) {
  GroupOptions o;
  o.clock = clock;
  o.encrypt_handshake = !options.public_handshake;
  return o;
}

// The engine's options with a request's overrides.
EngineOptions request_options(EngineOptions options, const json& req) {
  // Only these two booleans can be overridden. Absent or null keeps the engine's value, and a
  // non-boolean fails.
  if (auto v = optional_bool(req, "ratchetTreeInWelcome")) options.ratchet_tree_in_welcome = *v;
  if (auto v = optional_bool(req, "publicHandshake")) options.public_handshake = *v;
  return options;
}

// signatureKeyLength is the length of the public signature key, 32 bytes for this suite's Ed25519
// keys.
ordered identity_record(const std::string& client_id, const Engine::Client& c) {
  ordered r;
  r["clientId"] = client_id;
  r["userId"] = c.user_id;
  r["deviceId"] = c.device_id;
  r["identity"] = c.identity;
  r["ciphersuite"] = kCiphersuiteName;
  r["signatureKeyLength"] = c.signature_pub.size();
  return r;
}

// Identities are listed in leaf order with blank leaves skipped, so a credential on several leaves
// appears once per leaf.
ordered member_identities(const Group& g) {
  ordered ids = ordered::array();
  const RatchetTree& t = g.tree();
  for (uint32_t i = 0; i < t.leaf_count(); ++i)
    if (const LeafNode* leaf = t.leaf(LeafIndex(i))) ids.push_back(identity_of(*leaf));
  return ids;
}

ordered group_summary(const std::string& client_id, const std::string& group_id, const Group& g) {
  ordered r;
  r["clientId"] = client_id;
  r["groupId"] = group_id;
  r["epoch"] = g.epoch();
  r["ciphersuite"] = kCiphersuiteName;
  r["memberIdentities"] = member_identities(g);
  return r;
}

// Private key first, then public; import_client_state reads them back in this order and expects
// nothing after.
Bytes encode_signature_key(BytesView priv, BytesView pub) {
  return encode_with([&](Writer& w) {
    w.opaque(priv);
    w.opaque(pub);
  });
}

// Stored key package: the key package and its private keys.
Bytes encode_stored_key_package(const KeyPackageBundle& b) {
  // Field order must match decode_stored_key_package, which rejects trailing bytes.
  return encode_with([&](Writer& w) {
    b.key_package.encode(w);
    w.opaque(b.init_priv);
    w.opaque(b.encryption_priv);
  });
}

KeyPackageBundle decode_stored_key_package(BytesView data) {
  Reader r(data);
  KeyPackageBundle b;
  b.key_package = KeyPackage::decode(r);
  b.init_priv = r.opaque_bytes();
  b.encryption_priv = r.opaque_bytes();
  r.expect_done();
  return b;
}

// A Failure keeps its text, and any other std::exception is reported as an internal error. On
// success, the lambda's result becomes the response text.
template <typename Fn>
Outcome run(Fn&& fn) {
  try {
    return Outcome{true, fn()};
  } catch (const Failure& f) {
    return Outcome{false, f.text};
  } catch (const std::exception& e) {
    return Outcome{false, std::string("internal error: ") + e.what()};
  }
}

}  // namespace

// Always suite 1. The engine keeps a pointer to the clock and the suite keeps the random source,
// so both must outlive the engine.
Engine::Engine(RandomSource& random, const Clock& clock, EngineOptions options)
    : suite_(make_openssl_suite(kSuiteX25519Aes128Sha256Ed25519, random)), clock_(&clock), options_(options) {}

Engine::~Engine() = default;

namespace {

Engine::Client& find_client(std::map<std::string, std::unique_ptr<Engine::Client>, std::less<>>& clients,
                            const std::string& id) {
  auto it = clients.find(id);
  if (it == clients.end()) fail_with("unknown MLS client: ", id);
  return *it->second;
}

// Looks only at loaded groups. A group that exists only in the store, as after
// import_client_state, must go through import_group_state first.
Group& find_group(Engine::Client& c, const std::string& client_id, const std::string& group_id) {
  auto it = c.groups.find(group_id);
  if (it == c.groups.end()) throw Failure{"unknown MLS group " + group_id + " for client " + client_id};
  return it->second;
}

// A request addressed to one loaded group of one client.
struct GroupCall {
  json req;
  std::string client_id;
  std::string group_id;
  Engine::Client* client;
  Group* group;
};

// Checks run in order (JSON, clientId, groupId, client lookup, group lookup), so the first problem
// in that order is the one reported.
GroupCall open_group(std::map<std::string, std::unique_ptr<Engine::Client>, std::less<>>& clients,
                     std::string_view request) {
  GroupCall call;
  call.req = parse_request(request);
  call.client_id = text_field(call.req, "clientId");
  call.group_id = text_field(call.req, "groupId");
  call.client = &find_client(clients, call.client_id);
  call.group = &find_group(*call.client, call.client_id, call.group_id);
  return call;
}

// Decodes and validates the key packages of a create_group or add_members request.
std::vector<KeyPackage> member_key_packages(const CipherSuite& suite, const Clock* clock, const json& req) {
  std::vector<KeyPackage> out;
  KeyPackageCheck check;
  check.cipher_suite = suite.id();
  check.clock = clock;
  for (const std::string& b64 : text_array(req, "memberKeyPackages")) {
    Bytes data = decode_b64(b64);
    KeyPackage kp = step("failed to deserialize key package: ", [&] { return decode_key_package(data); });
    step("failed to validate key package: ", [&] {
      validate_key_package(suite, kp, check);
      return 0;
    });
    out.push_back(std::move(kp));
  }
  return out;
}

// The ratchet tree is encoded from the group after the merge, so a joiner can pass it as
// ratchetTree to join_from_welcome.
ordered welcome_record(const std::string& group_id, const Engine::Client& c, const Group& g,
                       const MlsMessage& welcome) {
  ordered r;
  r["groupId"] = group_id;
  r["welcome"] = base64_encode(step("message serialization failed: ", [&] { return welcome.encode(); }));
  r["inviterIdentity"] = c.identity;
  r["ratchetTree"] = base64_encode(step("TLS serialization failed: ", [&] { return g.tree().encode(); }));
  return r;
}

// Commits `proposals` alone and merges the commit at once. A failed commit leaves the group unchanged.
// An UpdatePath is sent only where the proposals require one (a remove does, RFC 9420 12.4): an
// add-only commit carries none, so its cost does not grow with the group's size.
CommitOutput commit_now(Group& g, std::vector<Proposal> proposals, const EngineOptions& options, const char* prefix,
                        bool signatures_verified) {
  CommitOutput out = step(prefix, [&] {
    // Proposals already pending in the group are left out, and no external public key goes into
    // the GroupInfo.
    CommitOptions opts;
    opts.include_pending = false;
    opts.force_path = false;
    opts.ratchet_tree_in_welcome = options.ratchet_tree_in_welcome;
    opts.external_pub_in_group_info = false;
    opts.encrypt_handshake = !options.public_handshake;
    // A GREASE extension goes into the GroupInfo of every commit made here.
    Extension grease = grease_extension(g.suite());
    opts.group_info_extensions.set(grease.type, std::move(grease.data));
    opts.key_package_signatures_verified = signatures_verified;
    opts.proposals = std::move(proposals);
    return g.commit(opts);
  });
  // The commit is merged before returning, so the summary built by the caller reflects the
  // post-commit group.
  step("merge pending commit failed: ", [&] {
    g.merge_pending_commit();
    return 0;
  });
  return out;
}

// One Add proposal per key package, in request order, all in one commit.
CommitOutput add_in_one_commit(Group& g, std::vector<KeyPackage> kps, const EngineOptions& options) {
  std::vector<Proposal> adds;
  for (auto& kp : kps) adds.push_back(Proposal{Add{std::move(kp)}});
  // member_key_packages() validated the key packages.
  return commit_now(g, std::move(adds), options, "add members failed: ", true);
}

}  // namespace

// Generates a fresh signature key pair and records it in the store under signature_key. The
// response is built before the client is registered, so a failure leaves clients_ as it was. An
// existing client with the same id is replaced, and its destructor wipes its secrets.
Outcome Engine::create_identity_record(std::string_view request) {
  return run([&] {
    json req = parse_request(request);
    std::string client_id = text_field(req, "clientId");
    auto c = std::make_unique<Client>();
    c->user_id = text_field(req, "userId");
    c->device_id = text_field(req, "deviceId");
    c->identity = text_field(req, "identity");
    // A generation error comes back as "signature generation failed: " plus its reason.
    KeyPair sig = step("signature generation failed: ", [&] { return suite_->signature_generate(); });
    c->signature_priv = std::move(sig.priv);
    c->signature_pub = std::move(sig.pub);
    c->store[to_bytes(kSignatureKey)] = encode_signature_key(c->signature_priv, c->signature_pub);
    std::string answer = dump(identity_record(client_id, *c));
    clients_[client_id] = std::move(c);
    return answer;
  });
}

Outcome Engine::create_key_package(std::string_view request) {
  return run([&] {
    json req = parse_request(request);
    std::string client_id = text_field(req, "clientId");
    // When lifetimeSeconds is present and not null, it must be a positive integer; otherwise the
    // default lifetime applies.
    uint64_t lifetime = kDefaultKeyPackageLifetime;
    if (auto it = req.find("lifetimeSeconds"); it != req.end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<int64_t>() <= 0)
        fail_with("invalid request JSON: ", "field `lifetimeSeconds` is not a positive integer");
      lifetime = it->get<uint64_t>();
    }
    // The client lookup follows the field checks, so a bad lifetime is reported before an unknown
    // client.
    Client& c = find_client(clients_, client_id);
    const uint64_t now = clock_->now();
    KeyPackageBundle bundle = step("key package creation failed: ", [&] {
      KeyPackageParams params;
      params.credential = Credential::basic(to_bytes(c.identity));
      params.signature_priv = c.signature_priv;
      params.signature_pub = c.signature_pub;
      // Validity starts kKeyPackageBackdate seconds before now, clamped at 0 when the clock reads
      // less than that, and ends lifetime seconds after now.
      params.lifetime = Lifetime{now > kKeyPackageBackdate ? now - kKeyPackageBackdate : 0, now + lifetime};
      add_grease(*suite_, params.capabilities, params.leaf_extensions);
      Extension e = grease_extension(*suite_, params.capabilities);
      params.extensions.set(e.type, std::move(e.data));
      return mls::create_key_package(*suite_, params);
    });
    Bytes encoded = step("key package serialization failed: ", [&] { return bundle.key_package.encode(); });
    // The store key carries the key package ref, which join_from_welcome later matches against the
    // Welcome.
    Bytes ref = step("key package ref failed: ", [&] { return bundle.key_package.ref(*suite_); });
    c.store[store_key(kKeyPackagePrefix, ref)] = encode_stored_key_package(bundle);

    ordered r;
    r["clientId"] = client_id;
    r["keyPackageRef"] = base64_encode(ref);
    r["ciphersuite"] = kCiphersuiteName;
    r["credentialIdentity"] = c.identity;
    r["keyPackage"] = base64_encode(encoded);
    r["expiresAt"] = nullptr;
    return dump(r);
  });
}

Outcome Engine::create_group(std::string_view request) {
  return run([&] {
    json req = parse_request(request);
    std::string client_id = text_field(req, "clientId");
    std::string group_id = text_field(req, "groupId");
    // Requires memberKeyPackages before the client lookup, so its absence is reported first.
    field(req, "memberKeyPackages");
    Client& c = find_client(clients_, client_id);
    const EngineOptions options = request_options(options_, req);
    // Key packages are decoded and validated before the group exists, and any failure before the
    // final insert leaves the client without the new group.
    std::vector<KeyPackage> kps = member_key_packages(*suite_, clock_, req);
    Group g = step("group creation failed: ", [&] {
      // An id counts as taken if it is loaded or only stored, so a group not yet imported cannot
      // be shadowed.
      if (c.groups.count(group_id) || c.store.count(store_key(kGroupPrefix, as_view(group_id))))
        fail(ErrorKind::state, "a group with this id already exists");
      return Group::create(*suite_, to_bytes(group_id), c.member(*suite_), {}, group_options(clock_, options_));
    });
    ordered welcome = nullptr;
    // With no key packages there is no commit, and welcome stays null.
    if (!kps.empty()) {
      CommitOutput out = add_in_one_commit(g, std::move(kps), options);
      welcome = welcome_record(group_id, c, g, *out.welcome);
    }
    ordered r;
    r["group"] = group_summary(client_id, group_id, g);
    r["welcome"] = std::move(welcome);
    std::string answer = dump(r);
    // The group is kept only after its response has serialized.
    c.groups.insert_or_assign(group_id, std::move(g));
    return answer;
  });
}

Outcome Engine::add_members(std::string_view request) {
  return run([&] {
    GroupCall call = open_group(clients_, request);
    const std::string &client_id = call.client_id, &group_id = call.group_id;
    Client& c = *call.client;
    Group& g = *call.group;
    const EngineOptions options = request_options(options_, call.req);
    std::vector<KeyPackage> kps = member_key_packages(*suite_, clock_, call.req);
    // Unlike create_group, an empty list is an error here.
    if (kps.empty()) fail_with("add members failed: ", "no key packages given");
    CommitOutput out = add_in_one_commit(g, std::move(kps), options);
    ordered r;
    r["group"] = group_summary(client_id, group_id, g);
    r["commitMessage"] = base64_encode(step("message serialization failed: ", [&] { return out.commit.encode(); }));
    r["welcome"] = welcome_record(group_id, c, g, *out.welcome);
    return dump(r);
  });
}

Outcome Engine::remove_members(std::string_view request) {
  return run([&] {
    GroupCall call = open_group(clients_, request);
    Group& g = *call.group;
    const EngineOptions options = request_options(options_, call.req);
    // The leaves named by index and those of the named credential identities (a device's every leaf).
    auto given = [&](const char* name) {
      auto it = call.req.find(name);
      return it != call.req.end() && !it->is_null();
    };
    // With neither list given, this call raises the missing-field error for memberLeafIndices.
    if (!given("memberLeafIndices") && !given("memberIdentities")) field(call.req, "memberLeafIndices");
    // A set drops duplicates and orders the leaves. Indices [5, 2] plus an identity on leaves 2
    // and 7 give {2, 5, 7}, so three Remove proposals are made in ascending order.
    std::set<uint32_t> leaves;
    if (given("memberLeafIndices")) {
      const json& indices = call.req["memberLeafIndices"];
      if (!indices.is_array()) fail_with("invalid request JSON: ", "field `memberLeafIndices` is not an array");
      for (const auto& v : indices) {
        // Indices must be integers from 0 to UINT32_MAX and must name an occupied leaf.
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > UINT32_MAX)
          fail_with("invalid request JSON: ", "field `memberLeafIndices` holds a non-index");
        if (g.tree().leaf(LeafIndex(v.get<uint32_t>())) == nullptr)
          fail_with("remove members failed: ", "no member at leaf " + v.dump());
        leaves.insert(v.get<uint32_t>());
      }
    }
    if (given("memberIdentities")) {
      for (const std::string& identity : text_array(call.req, "memberIdentities")) {
        bool found = false;
        for (uint32_t i = 0; i < g.tree().leaf_count(); ++i)
          if (const LeafNode* leaf = g.tree().leaf(LeafIndex(i)); leaf && identity_of(*leaf) == identity) {
            leaves.insert(i);
            found = true;
          }
        // Every named identity must match at least one leaf.
        if (!found) fail_with("remove members failed: ", "no member with identity " + identity);
      }
    }
    if (leaves.empty()) fail_with("remove members failed: ", "no members given");
    // The client's own leaf may not be in the set, whether it was named by index or through its
    // identity.
    if (leaves.count(g.own_leaf().value)) fail_with("remove members failed: ", "a member cannot remove itself");
    std::vector<Proposal> removes;
    for (uint32_t leaf : leaves) removes.push_back(Proposal{Remove{LeafIndex(leaf)}});
    CommitOutput out = commit_now(g, std::move(removes), options, "remove members failed: ", false);
    ordered r;
    r["group"] = group_summary(call.client_id, call.group_id, g);
    r["commitMessage"] = base64_encode(step("message serialization failed: ", [&] { return out.commit.encode(); }));
    r["welcome"] = nullptr;
    return dump(r);
  });
}

// Joins a group from a base64 Welcome, using a ratchet tree from the request when one is given.
Outcome Engine::join_from_welcome(std::string_view request) {
  return run([&] {
    json req = parse_request(request);
    std::string client_id = text_field(req, "clientId");
    std::string welcome_b64 = text_field(req, "welcome");
    std::optional<std::string> tree_b64 = optional_text(req, "ratchetTree");
    Client& c = find_client(clients_, client_id);

    Bytes welcome_bytes = decode_b64(welcome_b64);
    MlsMessage msg = step("message deserialization failed: ", [&] { return MlsMessage::parse(welcome_bytes); });
    const Welcome* welcome = msg.get<Welcome>();
    // An MLSMessage of another kind is refused before any key package is looked up.
    if (!welcome) throw Failure{"expected a Welcome message"};
    std::optional<RatchetTree> tree;
    if (tree_b64) {
      Bytes tree_bytes = decode_b64(*tree_b64);
      // The tree is decoded for this engine's suite.
      tree = step("ratchet tree deserialization failed: ", [&] { return RatchetTree::decode(*suite_, tree_bytes); });
    }

    // Find which of our key packages the Welcome is for.
    std::optional<Bytes> used;
    // Store order decides: the first key package whose ref the Welcome names is used. The length
    // test skips a key that is only the prefix.
    for (const auto& [key, value] : c.store) {
      if (key.size() <= kKeyPackagePrefix.size() ||
          !std::equal(kKeyPackagePrefix.begin(), kKeyPackagePrefix.end(), key.begin()))
        continue;
      BytesView ref = BytesView(key).subspan(kKeyPackagePrefix.size());
      if (welcome->find(ref)) {
        used = key;
        break;
      }
    }
    if (!used) throw Failure{"staging welcome failed: NoMatchingKeyPackage"};
    KeyPackageBundle bundle = step("staging welcome failed: ", [&] { return decode_stored_key_package(c.store[*used]); });
    Group g = step("staging welcome failed: ", [&] {
      return Group::join(*suite_, *welcome, bundle, c.signature_priv, tree ? &*tree : nullptr, {},
                         group_options(clock_, options_));
    });
    // The group id comes from the joined group, not the request, and a loaded group with that id
    // is replaced.
    std::string group_id = to_text(g.group_id());
    ordered r = group_summary(client_id, group_id, g);
    // The response is built before the key package is wiped and erased, so any failure up to here
    // leaves it stored for another Welcome.
    std::string answer = dump(r);
    // A key package is used once.
    secure_zero(c.store[*used]);
    c.store.erase(*used);
    c.groups.insert_or_assign(group_id, std::move(g));
    return answer;
  });
}

Outcome Engine::create_application_message(std::string_view request) {
  return run([&] {
    GroupCall call = open_group(clients_, request);
    std::string plaintext = text_field(call.req, "plaintext");
    std::optional<std::string> aad = optional_text(call.req, "authenticatedData");
    const std::string& group_id = call.group_id;
    Group& g = *call.group;
    // The epoch is read before encrypting and reported as the message's epoch.
    const uint64_t epoch = g.epoch();
    MlsMessage msg = step("application message creation failed: ", [&] {
      // An absent authenticatedData means empty AAD, and the response echoes it or null.
      return g.encrypt(as_view(plaintext), aad ? as_view(*aad) : BytesView{});
    });
    ordered r;
    r["groupId"] = group_id;
    r["epoch"] = epoch;
    r["message"] = base64_encode(step("message serialization failed: ", [&] { return msg.encode(); }));
    r["authenticatedData"] = aad ? ordered(*aad) : ordered(nullptr);
    return dump(r);
  });
}

Outcome Engine::process_incoming_message(std::string_view request) {
  return run([&] {
    GroupCall call = open_group(clients_, request);
    std::string message_b64 = text_field(call.req, "message");
    const std::string& group_id = call.group_id;
    Group& g = *call.group;
    Bytes bytes = decode_b64(message_b64);
    MlsMessage msg = step("message deserialization failed: ", [&] { return MlsMessage::parse(bytes); });
    // Only handshake and application messages are processed; a Welcome or key package is refused.
    if (!msg.get<PublicMessage>() && !msg.get<PrivateMessage>())
      throw Failure{"protocol message conversion failed: not a PublicMessage or PrivateMessage"};

    ProcessedMessage p = step("message processing failed: ", [&] { return g.process(msg); });

    // The sender's credential: a member's leaf (committers keep theirs), a joiner's path leaf.
    ordered sender = nullptr;
    // The sender's leaf is read from the tree after processing, and an empty leaf leaves the
    // identity null.
    if (p.sender.type == SenderType::member) {
      if (const LeafNode* leaf = g.tree().leaf(LeafIndex(p.sender.index))) sender = identity_of(*leaf);
    } else if (p.sender.type == SenderType::new_member_commit) {
      // For a new member's commit, the identity comes from the UpdatePath leaf of a PublicMessage;
      // otherwise it stays null.
      if (const auto* pm = msg.get<PublicMessage>())
        if (const auto* commit = std::get_if<Commit>(&pm->content.content); commit && commit->path)
          sender = identity_of(commit->path->leaf_node);
    } else if (p.sender.type == SenderType::new_member_proposal && p.proposal) {
      if (const Add* add = p.proposal->get<Add>()) sender = identity_of(add->key_package.leaf_node);
    }

    ordered r;
    r["groupId"] = group_id;
    // The epoch is read after processing, so a commit reports the epoch that follows it.
    r["epoch"] = g.epoch();
    r["senderIdentity"] = std::move(sender);
    switch (p.type) {
      case ContentType::application:
        r["contentType"] = "application";
        r["plaintext"] = to_text(p.application_data);
        r["commit"] = nullptr;
        break;
      case ContentType::commit:
        r["contentType"] = "commit";
        r["plaintext"] = nullptr;
        r["commit"] = "merged";
        break;
      // Proposals and any other content types report "other" with no plaintext.
      default:
        r["contentType"] = "other";
        r["plaintext"] = nullptr;
        r["commit"] = nullptr;
        break;
    }
    r["welcome"] = nullptr;
    return dump(r);
  });
}

Outcome Engine::export_client_state(std::string_view request) {
  return run([&] {
    json req = parse_request(request);
    std::string client_id = text_field(req, "clientId");
    Client& c = find_client(clients_, client_id);
    // Loaded groups are serialized into the store first, so storageData holds their current state.
    // Keys and values are base64 text, and the values include the private signature key and key
    // package private keys.
    c.flush_all();
    ordered storage = ordered::object();
    for (const auto& [k, v] : c.store) storage[base64_encode(k)] = base64_encode(v);
    ordered r;
    r["userId"] = c.user_id;
    r["deviceId"] = c.device_id;
    r["identity"] = c.identity;
    r["signaturePublicKey"] = base64_encode(c.signature_pub);
    r["storageData"] = std::move(storage);
    return dump(r);
  });
}

Outcome Engine::import_client_state(std::string_view request) {
  return run([&] {
    json req = parse_request(request);
    std::string client_id = text_field(req, "clientId");
    const json& state = object_field(req, "state");
    // Builds a new client from an exported state. Its groups stay in the store until
    // import_group_state loads them.
    auto c = std::make_unique<Client>();
    c->user_id = text_field(state, "userId");
    c->device_id = text_field(state, "deviceId");
    c->identity = text_field(state, "identity");
    Bytes declared_pub = decode_b64(text_field(state, "signaturePublicKey"));
    for (const auto& [k, v] : object_field(state, "storageData").items()) {
      if (!v.is_string()) fail_with("invalid request JSON: ", "a storageData value is not a text");
      c->store[decode_b64(k)] = decode_b64(v.get<std::string>());
    }
    auto sig = c->store.find(to_bytes(kSignatureKey));
    if (sig == c->store.end()) fail_with("invalid request JSON: ", "storageData holds no signature key");
    // Reader errors in the stored key also come out under the invalid request prefix. The key is
    // accepted only if its private half derives the stored public half and that public half equals
    // signaturePublicKey.
    step("invalid request JSON: ", [&] {
      Reader r(sig->second);
      c->signature_priv = r.opaque_bytes();
      c->signature_pub = r.opaque_bytes();
      r.expect_done();
      require(suite_->signature_public_key(c->signature_priv) == c->signature_pub && c->signature_pub == declared_pub,
              ErrorKind::invalid_arg, "the stored signature key does not match signaturePublicKey");
      return 0;
    });
    std::string answer = dump(identity_record(client_id, *c));
    // Replaces any client with this id.
    clients_[client_id] = std::move(c);
    return answer;
  });
}

Outcome Engine::export_group_state(std::string_view request) {
  return run([&] {
    GroupCall call = open_group(clients_, request);
    const std::string& group_id = call.group_id;
    Client& c = *call.client;
    Group& g = *call.group;
    c.flush(group_id, g);
    Bytes key = store_key(kGroupPrefix, as_view(group_id));
    ordered data = ordered::object();
    // groupData holds just this group's record, keyed by its base64 store key, in the shape
    // import_group_state reads.
    data[base64_encode(key)] = base64_encode(c.store[key]);
    ordered r;
    r["groupId"] = group_id;
    r["groupData"] = std::move(data);
    r["memberIdentities"] = member_identities(g);
    return dump(r);
  });
}

Outcome Engine::import_group_state(std::string_view request) {
  return run([&] {
    json req = parse_request(request);
    std::string client_id = text_field(req, "clientId");
    const json& state = object_field(req, "state");
    std::string group_id = text_field(state, "groupId");
    const json& data = object_field(state, "groupData");
    Client& c = find_client(clients_, client_id);
    std::map<Bytes, Bytes> records;
    for (const auto& [k, v] : data.items()) {
      if (!v.is_string()) continue;  // callers may add plain members (such as a numeric epoch)
      records[decode_b64(k)] = decode_b64(v.get<std::string>());
    }
    // The group loads from the given records (or, without one, from the store) before anything is
    // written: a failed import leaves the store as it was.
    const Bytes key = store_key(kGroupPrefix, as_view(group_id));
    auto it = records.find(key);
    const Bytes* stored = it != records.end() ? &it->second : nullptr;
    if (!stored)
      if (auto s = c.store.find(key); s != c.store.end()) stored = &s->second;
    if (!stored) throw Failure{"group not found in storage"};
    Group g = step("failed to load group: ", [&] {
      Group loaded = Group::deserialize(*suite_, *stored, group_options(clock_, options_));
      // A record whose group id differs from groupId is refused, so a group cannot be loaded under
      // another id.
      require(loaded.group_id() == to_bytes(group_id), ErrorKind::decode, "stored group has another id");
      return loaded;
    });
    std::string answer = dump(group_summary(client_id, group_id, g));
    // Every record given, not only the group's, is copied into the store.
    for (auto& [k, v] : records) c.store[k] = std::move(v);
    c.groups.insert_or_assign(group_id, std::move(g));
    return answer;
  });
}

Outcome Engine::export_group_secret(std::string_view request) {
  return run([&] {
    GroupCall call = open_group(clients_, request);
    std::string label = text_field(call.req, "label");
    std::string context = text_field(call.req, "context");
    const json& length = field(call.req, "length");
    // 8160 = 255 * 32, the longest output HKDF-Expand with SHA-256 allows.
    if (!length.is_number_integer() || length.get<int64_t>() < 0 || length.get<int64_t>() > 255 * 32)
      fail_with("invalid request JSON: ", "field `length` is not an integer between 0 and 8160");
    Bytes secret = step("export group secret failed: ", [&] {
      return call.group->export_secret(label, as_view(context), length.get<size_t>());
    });
    ordered r;
    r["secret"] = base64_encode(secret);
    // The raw secret is wiped once encoded, while the base64 copy in the response remains.
    secure_zero(secret);
    return dump(r);
  });
}

Outcome Engine::mls_build_info() {
  return run([&] {
    ordered r;
    r["name"] = kEngineName;
    r["version"] = kEngineVersion;
    r["ciphersuite"] = kCiphersuiteName;
#ifdef __EMSCRIPTEN__
    // The runtime label is fixed at compile time from the build target.
    r["runtime"] = "wasm32/browser-or-node-with-js-apis";
#elif defined(__x86_64__)
    r["runtime"] = "x86_64/native";
#elif defined(__aarch64__)
    r["runtime"] = "aarch64/native";
#else
    r["runtime"] = "native";
#endif
    return dump(r);
  });
}

Outcome Engine::call(std::string_view operation, std::string_view request) {
  using Op = Outcome (Engine::*)(std::string_view);
  // Built once on first use. mls_build_info is handled apart because it takes no request.
  static const std::map<std::string_view, Op> ops = {
      {"create_identity_record", &Engine::create_identity_record},
      {"create_key_package", &Engine::create_key_package},
      {"create_group", &Engine::create_group},
      {"add_members", &Engine::add_members},
      {"remove_members", &Engine::remove_members},
      {"join_from_welcome", &Engine::join_from_welcome},
      {"create_application_message", &Engine::create_application_message},
      {"process_incoming_message", &Engine::process_incoming_message},
      {"export_client_state", &Engine::export_client_state},
      {"import_client_state", &Engine::import_client_state},
      {"export_group_state", &Engine::export_group_state},
      {"import_group_state", &Engine::import_group_state},
      {"export_group_secret", &Engine::export_group_secret},
  };
  if (operation == "mls_build_info") return mls_build_info();
  auto it = ops.find(operation);
  // An unknown name is reported as an unsuccessful Outcome without throwing.
  if (it == ops.end()) return Outcome{false, "unknown engine operation: " + std::string(operation)};
  return (this->*(it->second))(request);
}

}  // namespace mls::engine
