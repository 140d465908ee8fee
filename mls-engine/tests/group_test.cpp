/*
 * Runs the MLS group engine end to end inside an in-memory World of Clients. Each Client holds a
 * signing identity and, once it has created or joined, a Group. World creates the group, adds
 * joiners with one commit and its Welcome, and sends each encoded handshake message to every other
 * active member. After a commit reaches the others, the committer merges its own pending commit.
 * expect_agreement is the shared check: all active members must hold the same epoch state and
 * decrypt one another's application messages. The tests build scenarios on this harness and check
 * what the engine accepts, rejects and leaves unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "group/group.h"
#include "messages/grease.h"

namespace mls {
namespace {

// Every test uses cipher suite 1; the returned pointer is dereferenced without a check.
const CipherSuite& suite1() { return *default_suite(1); }

// A member identity plus an optional group, which stays empty until create or join fills it.
struct Client {
  MemberIdentity id;
  std::optional<Group> group;

  // Each client gets its own freshly generated signature key pair, and its basic credential
  // carries the name bytes.
  explicit Client(const std::string& name) {
    KeyPair sig = suite1().signature_generate();
    id.credential = Credential::basic(to_bytes(name));
    id.signature_priv = sig.priv;
    id.signature_pub = sig.pub;
  }

  // Each call builds a new bundle for the same identity; the caller must keep the bundle, because
  // joining from a Welcome takes it back. The lifetime runs from 0 to UINT64_MAX, so it cannot
  // expire during a test.
  KeyPackageBundle key_package() const {
    KeyPackageParams p;
    p.credential = id.credential;
    p.signature_priv = id.signature_priv;
    p.signature_pub = id.signature_pub;
    p.lifetime = {0, UINT64_MAX};
    return create_key_package(suite1(), p);
  }
};

// A set of clients that deliver every handshake message to every other member.
struct World {
  // Clients are held through unique_ptr so that references returned by add_client stay valid when
  // the vector grows.
  std::vector<std::unique_ptr<Client>> clients;
  // Shared by create and every join, so a test must set it before creating the group.
  GroupOptions options;

  Client& add_client(const std::string& name) {
    clients.push_back(std::make_unique<Client>(name));
    return *clients.back();
  }

  // Skips clients with no group and clients whose group is no longer active, so removed or
  // not-yet-joined clients receive nothing.
  std::vector<Client*> members() {
    std::vector<Client*> out;
    for (auto& c : clients)
      if (c->group && c->group->active()) out.push_back(c.get());
    return out;
  }

  // Uses the fixed group id "group-1" and no group extensions.
  void create(Client& c) { c.group = Group::create(suite1(), to_bytes("group-1"), c.id, {}, options); }

  // `committer` adds `joiners` in one commit; everyone else processes it, joiners use the Welcome.
  void add(Client& committer, const std::vector<Client*>& joiners) {
    // kps runs parallel to joiners, so joiner i later joins with the bundle whose key package went
    // into Add i.
    std::vector<KeyPackageBundle> kps;
    CommitOptions co;
    for (Client* j : joiners) {
      kps.push_back(j->key_package());
      co.proposals.push_back(Proposal{Add{kps.back().key_package}});
    }
    CommitOutput out = committer.group->commit(co);
    // Joiners have no group yet, so members() leaves them out and they do not see the commit; they
    // enter through the Welcome instead.
    deliver(committer, out.commit);
    committer.group->merge_pending_commit();
    // The commit carries Add proposals, so a Welcome is required; ASSERT aborts this helper if it
    // is missing.
    ASSERT_TRUE(out.welcome.has_value());
    // All joiners share one Welcome. The nullptr tree means each joiner must take the ratchet tree
    // from the Welcome itself.
    for (size_t i = 0; i < joiners.size(); ++i)
      joiners[i]->group = Group::join(suite1(), *out.welcome->get<Welcome>(), kps[i], joiners[i]->id.signature_priv,
                                      nullptr, {}, options);
  }

  void commit(Client& committer, CommitOptions co = {}) {
    CommitOutput out = committer.group->commit(co);
    deliver(committer, out.commit);
    committer.group->merge_pending_commit();
  }

  // The message is encoded once and parsed afresh for each receiver, so every member goes through
  // the wire format. The sender is skipped.
  void deliver(Client& from, const MlsMessage& m) {
    const Bytes wire = m.encode();
    for (Client* c : members())
      if (c != &from) c->group->process(MlsMessage::parse(wire));
  }

  void expect_agreement() {
    auto ms = members();
    // With no active members there is nothing to compare; the ASSERT returns early.
    ASSERT_FALSE(ms.empty());
    const Group& first = *ms[0]->group;
    for (Client* c : ms) {
      const Group& g = *c->group;
      EXPECT_EQ(g.epoch(), first.epoch());
      EXPECT_EQ(g.epoch_authenticator(), first.epoch_authenticator());
      EXPECT_EQ(g.context(), first.context());
      // Equal exporter output for the same label, context and 32-byte length shows that the key
      // schedules match.
      EXPECT_EQ(g.export_secret("test", to_bytes("ctx"), 32), first.export_secret("test", to_bytes("ctx"), 32));
      EXPECT_TRUE(g.tree() == first.tree());
    }
    // Everyone reads everyone.
    for (Client* sender : ms) {
      // The text holds the sender's leaf index, so the messages of different senders differ.
      const Bytes text = to_bytes("hello from " + std::to_string(sender->group->own_leaf().value));
      // Each receiver processes this ciphertext once, so no receiver sees a replayed generation.
      const Bytes wire = sender->group->encrypt(text, to_bytes("aad")).encode();
      for (Client* r : ms) {
        if (r == sender) continue;
        ProcessedMessage pm = r->group->process(MlsMessage::parse(wire));
        EXPECT_EQ(pm.type, ContentType::application);
        EXPECT_EQ(pm.application_data, text);
        EXPECT_EQ(pm.authenticated_data, to_bytes("aad"));
        EXPECT_EQ(pm.sender, Sender::member(sender->group->own_leaf()));
      }
    }
  }
};

// The parameter is the total group size n, creator included.
class GroupSizes : public ::testing::TestWithParam<int> {};

TEST_P(GroupSizes, CreateAddUpdateRemoveAndTalk) {
  const int n = GetParam();
  World w;
  Client& creator = w.add_client("creator");
  w.create(creator);
  std::vector<Client*> joiners;
  // Adds all n - 1 other clients in a single commit.
  for (int i = 1; i < n; ++i) joiners.push_back(&w.add_client("member " + std::to_string(i)));
  w.add(creator, joiners);
  w.expect_agreement();

  // An Update proposal from the last member, committed by the first joiner.
  Client& updater = *w.clients.back();
  // For n = 2 the updater is clients[1] and the committer clients[0]. For n = 3 they are
  // clients[2] and clients[1]. The two coincide only when n = 1, which the guard below covers.
  Client& committer = *w.clients[n > 2 ? 1 : 0];
  if (&updater != &committer) {
    const Bytes old_key = updater.group->tree().leaf(updater.group->own_leaf())->encryption_key;
    w.deliver(updater, updater.group->propose_update());
    // A default commit is expected to take up the delivered Update by reference, which is why the
    // updater's leaf key must change.
    w.commit(committer);
    EXPECT_NE(updater.group->tree().leaf(updater.group->own_leaf())->encryption_key, old_key);
    w.expect_agreement();
  }

  // Each member commits an empty commit with a path in turn.
  for (Client* c : w.members()) w.commit(*c);
  w.expect_agreement();

  if (n > 2) {
    // n / 2 picks clients[1] for n = 3 and clients[5] for n = 10, never clients[0], which commits
    // the removal.
    Client& removed = *w.clients[n / 2];
    CommitOptions co;
    co.proposals.push_back(Proposal{Remove{removed.group->own_leaf()}});
    const MlsMessage commit = w.clients[0]->group->commit(co).commit;
    // The removed client is still active while the commit is delivered, so it processes its own
    // removal before it reports inactive.
    w.deliver(*w.clients[0], commit);
    w.clients[0]->group->merge_pending_commit();
    EXPECT_FALSE(removed.group->active());
    w.expect_agreement();
    EXPECT_EQ(w.clients[0]->group->tree().member_count(), static_cast<uint32_t>(n - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Members, GroupSizes, ::testing::Values(2, 3, 10));

TEST(Group, ProposalsByReferenceAndEncryptedHandshake) {
  // Repeats the scenario with public and then encrypted handshake messages.
  for (bool encrypted : {false, true}) {
    World w;
    w.options.encrypt_handshake = encrypted;
    Client& a = w.add_client("a");
    Client& b = w.add_client("b");
    Client& c = w.add_client("c");
    Client& d = w.add_client("d");
    w.create(a);
    w.add(a, {&b, &c});

    // b proposes adding d and removing c; a commits both by reference.
    KeyPackageBundle kp = d.key_package();
    // b's proposals are delivered to a and c, so a has them cached when it commits.
    w.deliver(b, b.group->propose(Proposal{Add{kp.key_package}}));
    w.deliver(b, b.group->propose(Proposal{Remove{c.group->own_leaf()}}));
    // A commit with no explicit proposals takes the cached ones by reference. The Add of d makes a
    // Welcome necessary.
    CommitOutput out = a.group->commit();
    w.deliver(a, out.commit);
    a.group->merge_pending_commit();
    ASSERT_TRUE(out.welcome.has_value());
    // d joins with the World options, so its handshake encryption setting matches the others'.
    d.group = Group::join(suite1(), *out.welcome->get<Welcome>(), kp, d.id.signature_priv, nullptr, {}, w.options);
    EXPECT_FALSE(c.group->active());
    w.expect_agreement();
    // a, b, c, plus d, minus c, leaves 3 members.
    EXPECT_EQ(a.group->tree().member_count(), 3u);
  }
}

TEST(Group, CommitResolvesConflictingPendingProposals) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  Client& c = w.add_client("c");
  Client& d = w.add_client("d");
  w.create(a);
  w.add(a, {&b, &c});

  KeyPackageBundle kp = d.key_package();
  w.deliver(b, b.group->propose_update());
  w.deliver(c, c.group->propose(Proposal{Remove{b.group->own_leaf()}}));
  w.deliver(c, c.group->propose(Proposal{Add{kp.key_package}}));
  w.deliver(b, b.group->propose(Proposal{Add{kp.key_package}}));  // the same client again
  w.deliver(b, b.group->propose(Proposal{Remove{a.group->own_leaf()}}));  // a cannot commit its own removal

  // Five proposals are cached here. The expected outcome is a commit holding only c's Remove of b
  // and one Add of d: b's Update, the duplicate Add and the Remove of the committer a are all
  // dropped.
  CommitOutput out = a.group->commit();
  // std::get and the PublicMessage access rely on the default options sending this commit
  // unencrypted.
  const Commit& commit = std::get<Commit>(out.commit.get<PublicMessage>()->content.content);
  EXPECT_EQ(commit.proposals.size(), 2u);  // c's Remove of b and one Add of d
  w.deliver(a, out.commit);
  a.group->merge_pending_commit();
  d.group = Group::join(suite1(), *out.welcome->get<Welcome>(), kp, d.id.signature_priv, nullptr, {}, w.options);
  EXPECT_FALSE(b.group->active());
  w.expect_agreement();
}

TEST(Group, ReInitStopsSending) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  w.create(a);
  w.add(a, {&b});
  CommitOptions co;
  // With force_path off, the commit carries only the ReInit proposal.
  co.force_path = false;
  co.proposals.push_back(Proposal{ReInit{to_bytes("group-2"), 1, 1, {}}});
  w.commit(a, co);
  // After the ReInit, both the committer and the receiver report reinitialized and refuse to
  // encrypt.
  for (Client* c : {&a, &b}) {
    EXPECT_TRUE(c->group->reinitialized());
    EXPECT_THROW(c->group->encrypt(to_bytes("late")), Error);
  }
}

TEST(Group, JoinWithTreeSentOutOfBand) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  w.create(a);
  KeyPackageBundle kp = b.key_package();
  CommitOptions co;
  co.ratchet_tree_in_welcome = false;
  co.proposals.push_back(Proposal{Add{kp.key_package}});
  CommitOutput out = a.group->commit(co);
  // a is the only member, so nothing needs delivering before the merge.
  a.group->merge_pending_commit();
  EXPECT_FALSE(out.group_info.extensions.has(extension_type::ratchet_tree));
  const Welcome& welcome = *out.welcome->get<Welcome>();
  // The Welcome holds no tree, so joining without one must fail.
  EXPECT_THROW(Group::join(suite1(), welcome, kp, b.id.signature_priv), Error);
  RatchetTree wrong = a.group->tree();
  // Removing b's new leaf gives a tree that does not match the group, and the join must reject it.
  wrong.remove_leaf(LeafIndex(1));
  EXPECT_THROW(Group::join(suite1(), welcome, kp, b.id.signature_priv, &wrong), Error);
  // Round-tripping the tree through encode and decode stands for delivering it out of band.
  const RatchetTree tree = RatchetTree::decode(suite1(), a.group->tree().encode());
  b.group = Group::join(suite1(), welcome, kp, b.id.signature_priv, &tree);
  w.expect_agreement();
}

TEST(Group, ExternalSenderProposals) {
  const KeyPair server = suite1().signature_generate();
  Writer senders;
  // The extension data is one vector of entries, each a signature public key followed by a
  // credential; the server is the only entry.
  const size_t start = senders.begin_vector();
  senders.opaque(server.pub);
  Credential::basic(to_bytes("server")).encode(senders);
  senders.end_vector(start);
  ExtensionList extensions;
  extensions.set(extension_type::external_senders, senders.take());

  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  Client& c = w.add_client("c");
  a.group = Group::create(suite1(), to_bytes("group-x"), a.id, extensions, w.options);
  w.add(a, {&b, &c});

  // Builds a public proposal in a's current epoch from external sender index 0, signed with the
  // given key.
  auto external_proposal = [&](const KeyPair& signer, Proposal p) {
    FramedContent fc;
    fc.group_id = a.group->group_id();
    fc.epoch = a.group->epoch();
    fc.sender = Sender{SenderType::external, 0};
    fc.content = std::move(p);
    const Bytes ctx = a.group->context().encoded();
    AuthenticatedContent ac = sign_content(suite1(), WireFormat::public_message, std::move(fc), signer.priv, ctx);
    return MlsMessage{kProtocolVersionMls10, protect_public(suite1(), std::move(ac), {}, ctx)}.encode();
  };
  // Only the listed key may sign as that external sender.
  EXPECT_THROW(b.group->process(MlsMessage::parse(external_proposal(suite1().signature_generate(),
                                                                    Proposal{Remove{c.group->own_leaf()}}))),
               Error);
  const Bytes remove_c = external_proposal(server, Proposal{Remove{c.group->own_leaf()}});
  // No member sent this proposal, so deliver cannot be used; all three process it directly.
  for (Client* m : {&a, &b, &c}) m->group->process(MlsMessage::parse(remove_c));
  // b's default commit takes the cached external Remove by reference.
  w.commit(b);
  EXPECT_FALSE(c.group->active());
  w.expect_agreement();
  EXPECT_EQ(a.group->tree().member_count(), 2u);
}

TEST(Group, ExternalPskAndCommitWithoutPath) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  w.create(a);
  w.add(a, {&b});
  const Bytes id = to_bytes("psk-1"), secret = to_bytes("a shared secret of some length");
  // Both members must register the same id and secret before a PSK proposal that names it can be
  // processed.
  a.group->add_external_psk(id, secret);
  b.group->add_external_psk(id, secret);
  CommitOptions co;
  co.force_path = false;
  // The nonce is 32 fresh random bytes. Only a PSK proposal is committed, so with force_path off
  // the commit carries no path.
  co.proposals.push_back(Proposal{PreSharedKey{PreSharedKeyId::external(id, suite1().random_bytes(32))}});
  const CommitOutput out = a.group->commit(co);
  EXPECT_FALSE(std::get<Commit>(out.commit.get<PublicMessage>()->content.content).path.has_value());
  w.deliver(a, out.commit);
  a.group->merge_pending_commit();
  w.expect_agreement();

  // A resumption PSK of the previous epoch.
  CommitOptions again;
  // Names the group's previous epoch; processing it relies on both members still holding that
  // epoch's resumption secret.
  again.proposals.push_back(Proposal{PreSharedKey{PreSharedKeyId::resumption(
      ResumptionPskUsage::application, a.group->group_id(), a.group->epoch() - 1, suite1().random_bytes(32))}});
  w.commit(b, again);
  w.expect_agreement();
}

TEST(Group, ExternalJoinAndResync) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  Client& e = w.add_client("external");
  w.create(a);
  w.add(a, {&b});

  const GroupInfo gi = a.group->group_info(true, true);
  auto [group, commit] = Group::join_external(suite1(), gi, nullptr, e.id, std::nullopt, {}, w.options);
  e.group = std::move(group);
  // e already has its group, but deliver skips the sender, so only a and b process the external
  // commit.
  w.deliver(e, commit);
  w.expect_agreement();
  EXPECT_EQ(a.group->tree().member_count(), 3u);

  // b rejoins from scratch, replacing its old leaf.
  const LeafIndex old_b = b.group->own_leaf();
  const GroupInfo gi2 = e.group->group_info(false, true);
  // The tree is passed explicitly here, and old_b names the leaf the rejoin replaces.
  auto [rejoined, resync] = Group::join_external(suite1(), gi2, &e.group->tree(), b.id, old_b, {}, w.options);
  // Clearing b's group keeps the old b out of members(), so it does not process its own resync.
  b.group.reset();
  w.deliver(e, resync);  // e is not the sender; deliver to a and e
  e.group->process(MlsMessage::parse(resync.encode()));
  b.group = std::move(rejoined);
  w.expect_agreement();
  // The count stays at 3 because b's new leaf replaces old_b instead of adding one.
  EXPECT_EQ(a.group->tree().member_count(), 3u);
}

TEST(Group, LateApplicationMessagesOfRecentEpochs) {
  World w;
  // Keeps keys for one past epoch only.
  w.options.past_epochs = 1;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  w.create(a);
  w.add(a, {&b});
  const Bytes late = a.group->encrypt(to_bytes("sent before the commit")).encode();
  // Both messages are sent in the same epoch. After one more commit they are one epoch old, and
  // after two commits two epochs old.
  const Bytes older = a.group->encrypt(to_bytes("two epochs old")).encode();
  w.commit(b);
  const ProcessedMessage pm = b.group->process(MlsMessage::parse(late));
  EXPECT_EQ(pm.application_data, to_bytes("sent before the commit"));
  EXPECT_EQ(pm.epoch, b.group->epoch() - 1);
  // The generation used by late is spent, so a second copy is refused.
  EXPECT_THROW(b.group->process(MlsMessage::parse(late)), Error) << "replayed generation";

  // Survives serialisation, then ages out.
  b.group = Group::deserialize(suite1(), b.group->serialize(), w.options);
  w.commit(a);
  EXPECT_THROW(b.group->process(MlsMessage::parse(older)), Error);
  w.expect_agreement();
}

TEST(Group, SerialisedStateContinues) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  w.create(a);
  w.add(a, {&b});
  // The application message is encrypted before a proposes; an application message sent after an
  // uncommitted proposal is refused.
  const Bytes app = a.group->encrypt(to_bytes("before export")).encode();
  w.deliver(a, a.group->propose_update());

  const Bytes state = b.group->serialize();
  b.group = Group::deserialize(suite1(), state, w.options);
  // A deserialize followed by a serialize must reproduce the exact bytes, including the cached
  // proposal and the unused message key.
  EXPECT_EQ(b.group->serialize(), state);
  EXPECT_EQ(b.group->process(MlsMessage::parse(app)).application_data, to_bytes("before export"));
  w.commit(b);  // commits a's cached update by reference
  w.expect_agreement();
  const Bytes a_state = a.group->serialize();
  a.group = Group::deserialize(suite1(), a_state, w.options);
  w.commit(a);
  w.expect_agreement();
}

TEST(Group, RejectsWhatTheProtocolRejects) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  Client& c = w.add_client("c");
  w.create(a);
  w.add(a, {&b, &c});
  // All cases are processed by b, which never received the proposal below.
  Group& g = *b.group;

  const MlsMessage app = a.group->encrypt(to_bytes("x"));
  const Bytes app_wire = app.encode();
  const MlsMessage proposal = a.group->propose(Proposal{Remove{c.group->own_leaf()}});
  a.group->discard_pending_commit();

  struct Case {
    const char* name;
    std::function<MlsMessage()> make;
  };
  // Every maker works on a fresh copy of the message, so each case changes only the one field it
  // names.
  const Case cases[] = {
      {"own message", [&] { return b.group->encrypt(to_bytes("mine")); }},
      {"other group",
       [&] {
         MlsMessage m = proposal;
         std::get<PublicMessage>(m.body).content.group_id = to_bytes("group-2");
         return m;
       }},
      {"other epoch",
       [&] {
         MlsMessage m = proposal;
         std::get<PublicMessage>(m.body).content.epoch += 1;
         return m;
       }},
      {"bad membership tag",
       [&] {
         MlsMessage m = proposal;
         std::get<PublicMessage>(m.body).membership_tag[0] ^= 1;
         return m;
       }},
      {"unknown external sender",
       [&] {
         FramedContent fc = std::get<PublicMessage>(proposal.body).content;
         // b's group was created with no external senders, so index 0 names nobody, even though
         // the content is correctly signed.
         fc.sender = Sender{SenderType::external, 0};
         AuthenticatedContent ac = sign_content(suite1(), WireFormat::public_message, fc,
                                                suite1().signature_generate().priv, g.context().encoded());
         return MlsMessage{kProtocolVersionMls10, protect_public(suite1(), ac, {}, g.context().encoded())};
       }},
      {"bad signature",
       [&] {
         MlsMessage m = proposal;
         std::get<PublicMessage>(m.body).auth.signature[0] ^= 1;
         return m;
       }},
      {"tampered ciphertext",
       [&] {
         MlsMessage m = app;
         std::get<PrivateMessage>(m.body).ciphertext[3] ^= 1;
         return m;
       }},
  };
  // None of the failures may use up the application message's key, so the intact copy still
  // decrypts afterwards.
  for (const auto& cs : cases) EXPECT_THROW(g.process(cs.make()), Error) << cs.name;

  EXPECT_EQ(g.process(MlsMessage::parse(app_wire)).application_data, to_bytes("x"));
  EXPECT_THROW(g.process(MlsMessage::parse(app_wire)), Error) << "replayed generation";

  // A commit with a forged confirmation tag, and one that removes its own committer.
  MlsMessage forged = b.group->commit().commit;
  std::get<PublicMessage>(forged.body).auth.confirmation_tag[0] ^= 1;
  EXPECT_THROW(c.group->process(forged), Error) << "bad confirmation tag";
  CommitOptions self_remove;
  self_remove.proposals.push_back(Proposal{Remove{a.group->own_leaf()}});
  // The committer removing itself is refused when the commit is built.
  EXPECT_THROW(a.group->commit(self_remove), Error);

  // Application data after an uncommitted proposal is refused.
  EXPECT_THROW(a.group->encrypt(to_bytes("too early")), Error);
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// Every single-byte corruption of a commit, a proposal and an application message must be turned
// away with mls::Error and leave the receiver exactly as it was, able to process the intact message.
class CorruptedMessages : public ::testing::TestWithParam<bool> {};

// Each trial starts from b's serialized state, taken before any of the three messages exist.
TEST_P(CorruptedMessages, AreRejectedWithoutChangingTheGroup) {
  World w;
  w.options.encrypt_handshake = GetParam();
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  Client& c = w.add_client("c");
  w.create(a);
  w.add(a, {&b, &c});
  const Bytes base_state = b.group->serialize();

  const Bytes app = a.group->encrypt(to_bytes("some application data")).encode();
  const Bytes proposal = a.group->propose(Proposal{Remove{c.group->own_leaf()}}).encode();
  CommitOptions co;
  // Leaving out pending proposals keeps a's undelivered Remove out of the commit, so b can process
  // the intact commit.
  co.include_pending = false;
  const Bytes commit = a.group->commit(co).commit.encode();

  uint32_t seed = 12345;
  // A fixed-seed linear congruential generator, so every run corrupts the same positions with the
  // same values.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const Bytes* wire : {&app, &proposal, &commit}) {
    // A fresh group for each message, so the final intact processing starts from the base state.
    Group g = Group::deserialize(suite1(), base_state);
    for (int i = 0; i < 60; ++i) {
      Bytes bad = *wire;
      // XOR with a value from 1 to 255 always changes the chosen byte.
      bad[next() % bad.size()] ^= static_cast<uint8_t>(1 + next() % 255);
      try {
        // Parse failures count as rejections too, because parsing happens inside the try.
        g.process(MlsMessage::parse(bad));
        ADD_FAILURE() << "a corrupted message was accepted";
      } catch (const Error&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
      }
      // Every rejected message must leave the serialized state byte-identical to the base state.
      ASSERT_EQ(g.serialize(), base_state) << "a rejected message changed the group";
    }
    EXPECT_NO_THROW(g.process(MlsMessage::parse(*wire)));
  }
}

INSTANTIATE_TEST_SUITE_P(Handshake, CorruptedMessages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Private" : "Public"; });

// `g` with another signature key: a member knows every sender's message keys of its epoch, so it can
// encrypt in another member's name; only the signature tells the forgery apart.
Group impersonator(const Group& g, const GroupOptions& options) {
  // Reads through the serialized layout field by field to find the offsets of the opaque signature
  // private key. It then rebuilds the state with a freshly generated key in that slot and copies
  // everything else unchanged.
  const Bytes state = g.serialize();
  Reader r(state);
  r.u8();
  r.u16();
  GroupContext::decode(r);
  RatchetTree::decode(suite1(), r);
  TreeKeys::decode(r);
  r.u32();
  // Offsets come from how much of the buffer remains before and after reading the key.
  const size_t begin = state.size() - r.remaining();
  r.opaque_bytes();
  const size_t end = state.size() - r.remaining();
  Writer w;
  w.raw(BytesView(state).subspan(0, begin));
  w.opaque(suite1().signature_generate().priv);
  w.raw(BytesView(state).subspan(end));
  return Group::deserialize(suite1(), w.bytes(), options);
}

// A garbled or forged message from a member must not use up the key of the genuine message it
// imitates, nor change anything else: the state after the failure is the state before it.
TEST(Group, ForgedOrGarbledMessagesChangeNothing) {
  struct Case {
    const char* name;
    // From b's group: the bad message first, then the genuine one it competes with.
    std::function<std::pair<MlsMessage, MlsMessage>(World&, Client& b, Client& c)> make;
  };
  // Flips the last ciphertext byte, which needs a PrivateMessage; the loop below turns handshake
  // encryption on for that reason.
  auto garble = [](MlsMessage m) {
    std::get<PrivateMessage>(m.body).ciphertext.back() ^= 1;  // the content's tag; sender data still opens
    return m;
  };
  const Case cases[] = {
      {"garbled application message",
       [&](World&, Client& b, Client&) {
         MlsMessage m = b.group->encrypt(to_bytes("genuine"));
         return std::pair{garble(m), m};
       }},
      {"forged application message",
       [&](World& w, Client& b, Client&) {
         MlsMessage forged = impersonator(*b.group, w.options).encrypt(to_bytes("forged"));
         return std::pair{forged, b.group->encrypt(to_bytes("genuine"))};
       }},
      {"garbled commit",
       [&](World&, Client& b, Client&) {
         MlsMessage m = b.group->commit().commit;
         return std::pair{garble(m), m};
       }},
      {"forged commit",
       [&](World& w, Client& b, Client&) {
         MlsMessage forged = impersonator(*b.group, w.options).commit().commit;
         // The impersonator is a separate copy, so building the forged commit leaves b's group
         // with only the genuine commit pending.
         return std::pair{forged, b.group->commit().commit};
       }},
      {"garbled late application message",
       [&](World& w, Client& b, Client& c) {
         MlsMessage m = b.group->encrypt(to_bytes("genuine"));
         w.deliver(c, c.group->propose_update());
         // Moves the group to the next epoch, so a must open the late message with keys of the
         // epoch before.
         w.commit(b);
         return std::pair{garble(m), m};
       }},
  };
  for (const auto& cs : cases) {
    World w;
    w.options.encrypt_handshake = true;
    Client& a = w.add_client("a");
    Client& b = w.add_client("b");
    Client& c = w.add_client("c");
    w.create(a);
    w.add(a, {&b, &c});
    auto [bad, genuine] = cs.make(w, b, c);
    // Taken after the case has run, so it includes any commit the case delivered.
    const Bytes before = a.group->serialize();
    EXPECT_THROW(a.group->process(bad), Error) << cs.name;
    EXPECT_EQ(a.group->serialize(), before) << cs.name;
    ProcessedMessage p = a.group->process(genuine);
    if (p.type == ContentType::application) EXPECT_EQ(p.application_data, to_bytes("genuine")) << cs.name;
    else EXPECT_EQ(a.group->epoch(), 2u) << cs.name;
  }
}

// Commits that remove members or refresh the committer's own leaf carry an UpdatePath even when the
// committer asks for none, so the removed member cannot follow and the committer's keys change.
TEST(Group, RemoveAndSelfUpdateCommitsCarryAPath) {
  World w;
  // Public handshake messages let path_of read the commit directly.
  w.options.encrypt_handshake = false;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  Client& c = w.add_client("c");
  w.create(a);
  w.add(a, {&b, &c});
  auto path_of = [](const MlsMessage& m) { return std::get<Commit>(std::get<PublicMessage>(m.body).content.content).path; };

  CommitOptions no_path;
  no_path.force_path = false;
  // Copies no_path, so force_path is off here too.
  CommitOptions remove = no_path;
  remove.proposals.push_back(Proposal{Remove{c.group->own_leaf()}});
  CommitOutput out = a.group->commit(remove);
  EXPECT_TRUE(path_of(out.commit).has_value());
  w.deliver(a, out.commit);
  a.group->merge_pending_commit();
  EXPECT_FALSE(c.group->active());

  // An empty commit is the committer's update.
  const Bytes old_key = b.group->tree().leaf(b.group->own_leaf())->encryption_key;
  out = b.group->commit(no_path);
  EXPECT_TRUE(path_of(out.commit).has_value());
  w.deliver(b, out.commit);
  b.group->merge_pending_commit();
  EXPECT_NE(b.group->tree().leaf(b.group->own_leaf())->encryption_key, old_key);
  w.expect_agreement();
}

// Peers list GREASE values in their capabilities and carry GREASE leaf, key package and GroupInfo
// extensions (and so do we).
TEST(Group, GreasedLeavesJoinCommitAndTalk) {
  World w;
  Client& a = w.add_client("a");
  Client& b = w.add_client("b");
  // GREASE values go into both identities before the group is created, so a's first leaf carries
  // them as well.
  for (Client* c : {&a, &b}) add_grease(suite1(), c->id.capabilities, c->id.leaf_extensions);
  w.create(a);
  // Client::key_package would omit the GREASE capabilities and leaf extensions, so the key package
  // is built by hand.
  KeyPackageParams p;
  p.credential = b.id.credential;
  p.signature_priv = b.id.signature_priv;
  p.signature_pub = b.id.signature_pub;
  p.lifetime = {0, UINT64_MAX};
  p.capabilities = b.id.capabilities;
  p.leaf_extensions = b.id.leaf_extensions;
  const Extension e = grease_extension(suite1(), p.capabilities);
  p.extensions.set(e.type, e.data);
  KeyPackageBundle kp = create_key_package(suite1(), p);
  CommitOptions co;
  co.proposals.push_back(Proposal{Add{kp.key_package}});
  const Extension in_group_info = grease_extension(suite1());
  co.group_info_extensions.set(in_group_info.type, in_group_info.data);
  CommitOutput out = a.group->commit(co);
  // The GREASE GroupInfo extension must come back unchanged in the commit's GroupInfo.
  EXPECT_EQ(*out.group_info.extensions.find(in_group_info.type), in_group_info);
  a.group->merge_pending_commit();
  // a is the only member, so b joins without a commit being delivered.
  b.group = Group::join(suite1(), *out.welcome->get<Welcome>(), kp, b.id.signature_priv);
  w.commit(b);
  w.commit(a);
  // After b's own path commit, its leaf must still list the GREASE extension first; at(0) throws
  // if the leaf has no extensions.
  EXPECT_TRUE(is_grease(b.group->tree().leaf(b.group->own_leaf())->extensions.items().at(0).type));
  w.expect_agreement();
}

}  // namespace
}  // namespace mls
