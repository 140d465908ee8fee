// Whole groups: creation, adds, updates, removes, application messages, exporter,
// external joins, state serialisation and the rejections of section 12.
#include <gtest/gtest.h>

#include "group/group.h"

namespace mls {
namespace {

const CipherSuite& cs() { return *default_suite(1); }

struct Client {
  Signer signer;
  KeyPackageBundle bundle;
  std::optional<Group> group;

  explicit Client(const std::string& name) {
    KeyPair sig = cs().signature_generate();
    signer = Signer{Credential::basic(to_bytes(name)), sig.priv, sig.pub};
    KeyPackageParams params;
    params.credential = signer.credential;
    params.signature_priv = signer.signature_priv;
    params.signature_pub = signer.signature_pub;
    uint64_t now = system_clock().now();
    params.lifetime = Lifetime{now - 3600, now + 86400};
    bundle = create_key_package(cs(), params);
  }

  Group& g() { return *group; }

  void join(const MlsMessage& welcome, const RatchetTree* tree) {
    group = Group::join(cs(), *welcome.get<Welcome>(),
                        KeyPackagePrivate{&bundle.key_package, bundle.init_priv, bundle.encryption_priv,
                                          signer.signature_priv},
                        tree);
  }
};

Bytes gid() { return to_bytes("group-under-test"); }

// A group of `n` clients: the first creates it and adds the others in one commit.
std::vector<std::unique_ptr<Client>> make_group(size_t n, bool tree_in_welcome = false) {
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>("member-" + std::to_string(i)));
  clients[0]->group = Group::create(cs(), gid(), clients[0]->signer);
  if (n == 1) return clients;
  CommitOptions opts;
  opts.ratchet_tree_in_welcome = tree_in_welcome;
  for (size_t i = 1; i < n; ++i) opts.proposals.push_back(Proposal{Add{clients[i]->bundle.key_package}});
  CommitResult r = clients[0]->g().commit(opts);
  clients[0]->g().merge_pending_commit();
  EXPECT_TRUE(r.welcome.has_value());
  // The Welcome travels as bytes; the tree beside it unless it is inside.
  MlsMessage welcome = MlsMessage::parse(r.welcome->encode());
  RatchetTree tree = RatchetTree::decode(cs(), clients[0]->g().tree().encode());
  for (size_t i = 1; i < n; ++i) clients[i]->join(welcome, tree_in_welcome ? nullptr : &tree);
  return clients;
}

void expect_agreement(const std::vector<std::unique_ptr<Client>>& clients) {
  const Client* ref = nullptr;
  for (const auto& c : clients) {
    if (!c->group || !c->group->active()) continue;
    if (!ref) {
      ref = c.get();
      continue;
    }
    EXPECT_EQ(c->group->epoch(), ref->group->epoch());
    EXPECT_EQ(c->group->epoch_authenticator(), ref->group->epoch_authenticator());
    EXPECT_EQ(c->group->tree().tree_hash(), ref->group->tree().tree_hash());
    EXPECT_EQ(c->group->export_secret("test", to_bytes("ctx"), 32),
              ref->group->export_secret("test", to_bytes("ctx"), 32));
  }
}

// Every active member sends one message that every other active member decrypts.
void expect_all_to_all(const std::vector<std::unique_ptr<Client>>& clients) {
  for (const auto& sender : clients) {
    if (!sender->group || !sender->group->active()) continue;
    std::string text = "hello from leaf " + std::to_string(sender->group->own_leaf().value);
    Bytes wire = sender->group->encrypt_application(as_view(text), to_bytes("aad")).encode();
    for (const auto& receiver : clients) {
      if (receiver == sender || !receiver->group || !receiver->group->active()) continue;
      Received got = receiver->group->process(MlsMessage::parse(wire));
      EXPECT_EQ(got.kind, ReceivedKind::application);
      EXPECT_EQ(got.application_data, to_bytes(text));
      EXPECT_EQ(got.authenticated_data, to_bytes("aad"));
      EXPECT_EQ(got.sender, Sender::member(sender->group->own_leaf()));
    }
  }
}

// Delivers a handshake message to every active member except the sender.
void deliver(const std::vector<std::unique_ptr<Client>>& clients, const Client* sender, const MlsMessage& msg) {
  Bytes wire = msg.encode();
  for (const auto& c : clients)
    if (c.get() != sender && c->group && c->group->active()) c->group->process(MlsMessage::parse(wire));
}

class GroupSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(GroupSizes, CreateAddUpdateRemoveAndMessaging) {
  const size_t n = GetParam();
  auto clients = make_group(n);
  expect_agreement(clients);
  expect_all_to_all(clients);

  // The last member proposes an Update; member 0 commits it (by reference) with a path.
  Client* updater = clients.back().get();
  Bytes old_key = updater->g().tree().leaf(updater->g().own_leaf())->encryption_key;
  deliver(clients, updater, updater->g().propose_update());
  CommitResult update = clients[0]->g().commit();
  deliver(clients, clients[0].get(), update.commit);
  clients[0]->g().merge_pending_commit();
  EXPECT_NE(updater->g().tree().leaf(updater->g().own_leaf())->encryption_key, old_key);
  expect_agreement(clients);
  expect_all_to_all(clients);

  // A member other than the creator commits an empty, path-only commit.
  Client* self_updater = clients[n / 2].get();
  CommitResult empty = self_updater->g().commit();
  deliver(clients, self_updater, empty.commit);
  self_updater->g().merge_pending_commit();
  expect_agreement(clients);

  // Member 0 removes member 1: the removed member sees it and stops.
  if (n > 2) {
    Client* removed = clients[1].get();
    CommitOptions opts;
    opts.proposals.push_back(Proposal{Remove{removed->g().own_leaf()}});
    CommitResult r = clients[0]->g().commit(opts);
    deliver(clients, clients[0].get(), r.commit);
    clients[0]->g().merge_pending_commit();
    EXPECT_FALSE(removed->g().active());
    EXPECT_THROW(removed->g().encrypt_application(to_bytes("x")), Error);
    EXPECT_EQ(clients[0]->g().tree().leaf(LeafIndex(1)), nullptr);
    expect_agreement(clients);
    expect_all_to_all(clients);
  }
  EXPECT_EQ(clients[0]->g().epoch(), n > 2 ? 4u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Members, GroupSizes, ::testing::Values(2, 3, 10));

TEST(Group, EmptyGroupAndTreeInsideWelcome) {
  auto solo = make_group(1);
  EXPECT_EQ(solo[0]->g().epoch(), 0u);
  EXPECT_EQ(solo[0]->g().tree().member_count(), 1u);
  auto clients = make_group(3, /*tree_in_welcome=*/true);
  expect_agreement(clients);
}

TEST(Group, ProposalsByReferenceFromSeveralMembersAndPsks) {
  auto clients = make_group(4);
  Client newcomer("newcomer");
  Bytes psk_id = to_bytes("shared psk"), psk(32, 0x5a);
  for (auto& c : clients) c->g().add_external_psk(psk_id, psk);

  deliver(clients, clients[1].get(), clients[1]->g().propose_add(newcomer.bundle.key_package));
  deliver(clients, clients[2].get(), clients[2]->g().propose_remove(LeafIndex(3)));
  deliver(clients, clients[3].get(), clients[3]->g().propose_psk(clients[3]->g().external_psk_id(psk_id)));
  CommitResult r = clients[0]->g().commit();
  ASSERT_TRUE(r.welcome);
  deliver(clients, clients[0].get(), r.commit);
  clients[0]->g().merge_pending_commit();
  EXPECT_FALSE(clients[3]->g().active());

  // The joiner needs the external PSK named in the Welcome.
  RatchetTree tree = clients[0]->g().tree();
  EXPECT_THROW(newcomer.join(*r.welcome, &tree), Error);
  newcomer.group = Group::join(
      cs(), *r.welcome->get<Welcome>(),
      KeyPackagePrivate{&newcomer.bundle.key_package, newcomer.bundle.init_priv, newcomer.bundle.encryption_priv,
                        newcomer.signer.signature_priv},
      &tree, [&](const PreSharedKeyId& id) -> std::optional<Bytes> {
        if (id.type == PskType::external && id.psk_id == psk_id) return psk;
        return std::nullopt;
      });
  clients.push_back(std::make_unique<Client>(std::move(newcomer)));
  expect_agreement(clients);

  // A resumption PSK of the current epoch, which every member (the joiner too) holds.
  Group& proposer = clients[1]->g();
  deliver(clients, clients[1].get(), proposer.propose_psk(proposer.resumption_psk_id(proposer.epoch())));
  CommitResult r2 = clients[2]->g().commit();
  deliver(clients, clients[2].get(), r2.commit);
  clients[2]->g().merge_pending_commit();
  expect_agreement(clients);
  expect_all_to_all(clients);
}

TEST(Group, RejectsWhatTheProtocolRejects) {
  auto clients = make_group(3);
  Group& a = clients[0]->g();
  Group& b = clients[1]->g();

  // Own message.
  MlsMessage mine = a.encrypt_application(to_bytes("self"));
  EXPECT_THROW(a.process(mine), Error);

  // Replayed generation: the second decryption fails, its key is gone.
  MlsMessage app = a.encrypt_application(to_bytes("once"));
  EXPECT_NO_THROW(b.process(app));
  EXPECT_THROW(b.process(app), Error);

  // Out of order within the window works.
  MlsMessage m1 = a.encrypt_application(to_bytes("1")), m2 = a.encrypt_application(to_bytes("2"));
  EXPECT_EQ(b.process(m2).application_data, to_bytes("2"));
  EXPECT_EQ(b.process(m1).application_data, to_bytes("1"));

  // Bad membership tag and bad signature on a PublicMessage.
  MlsMessage proposal = a.propose_remove(LeafIndex(2));
  for (int field : {0, 1}) {
    MlsMessage bad = proposal;
    auto& pm = std::get<PublicMessage>(bad.body);
    (field == 0 ? pm.membership_tag : pm.auth.signature)[3] ^= 1;
    EXPECT_THROW(b.process(bad), Error) << field;
  }
  // Wrong group and tampered ciphertext.
  {
    MlsMessage other = a.encrypt_application(to_bytes("x"));
    std::get<PrivateMessage>(other.body).group_id = to_bytes("another group");
    EXPECT_THROW(b.process(other), Error);
    MlsMessage tampered = a.encrypt_application(to_bytes("y"));
    std::get<PrivateMessage>(tampered.body).ciphertext[0] ^= 1;
    EXPECT_THROW(b.process(tampered), Error);
  }

  // A commit that references a proposal the receiver never saw.
  CommitResult r = a.commit();  // includes the remove proposal by reference
  EXPECT_THROW(clients[2]->g().process(r.commit), Error);
  EXPECT_EQ(clients[2]->g().epoch(), 1u);  // unchanged after the failure
  b.process(proposal);
  b.process(r.commit);
  a.merge_pending_commit();
  EXPECT_EQ(b.epoch(), 2u);

  // Wrong epoch: a message of the previous epoch.
  EXPECT_THROW(b.process(app), Error);
  MlsMessage stale = clients[2]->g().encrypt_application(to_bytes("late"));
  EXPECT_THROW(b.process(stale), Error);
}

TEST(Group, InvalidProposalListsAreRefused) {
  auto clients = make_group(3);
  Group& a = clients[0]->g();
  auto commit_with = [&](std::vector<Proposal> ps) {
    CommitOptions o;
    o.proposals = std::move(ps);
    return a.commit(o);
  };
  EXPECT_THROW(commit_with({Proposal{Remove{a.own_leaf()}}}), Error);
  EXPECT_THROW(commit_with({Proposal{Remove{LeafIndex(1)}}, Proposal{Remove{LeafIndex(1)}}}), Error);
  EXPECT_THROW(commit_with({Proposal{Remove{LeafIndex(7)}}}), Error);
  EXPECT_THROW(commit_with({Proposal{Add{clients[1]->bundle.key_package}}}), Error);  // already a member
  Client fresh("fresh");
  EXPECT_THROW(commit_with({Proposal{Add{fresh.bundle.key_package}}, Proposal{Add{fresh.bundle.key_package}}}),
               Error);
  KeyPackage forged = fresh.bundle.key_package;
  forged.signature[0] ^= 1;
  EXPECT_THROW(commit_with({Proposal{Add{forged}}}), Error);
  EXPECT_THROW(commit_with({Proposal{ExternalInit{Bytes(32, 1)}}}), Error);
  EXPECT_THROW(commit_with({Proposal{ReInit{gid(), 1, 1, {}}}, Proposal{Remove{LeafIndex(1)}}}), Error);
  EXPECT_FALSE(a.has_pending_commit());

  // An add-only commit may go without a path.
  CommitOptions o;
  o.proposals.push_back(Proposal{Add{fresh.bundle.key_package}});
  o.force_path = false;
  CommitResult r = a.commit(o);
  EXPECT_FALSE(std::get<Commit>(std::get<PublicMessage>(r.commit.body).content.content).path.has_value());
  deliver(clients, clients[0].get(), r.commit);
  a.merge_pending_commit();
  RatchetTree tree = a.tree();
  fresh.join(*r.welcome, &tree);
  clients.push_back(std::make_unique<Client>(std::move(fresh)));
  expect_agreement(clients);
  expect_all_to_all(clients);
}

TEST(Group, EncryptedHandshakeAndExternalJoin) {
  auto clients = make_group(3);
  GroupConfig private_handshake;
  private_handshake.encrypt_handshake = true;
  for (auto& c : clients) c->g().set_config(private_handshake);

  CommitResult r = clients[1]->g().commit();
  EXPECT_EQ(r.commit.wire_format(), WireFormat::private_message);
  deliver(clients, clients[1].get(), r.commit);
  clients[1]->g().merge_pending_commit();
  expect_agreement(clients);

  // A newcomer joins by external commit from a published GroupInfo (tree inside).
  for (auto& c : clients) c->g().set_config(GroupConfig{});
  GroupInfo info = decode_all(clients[2]->g().group_info(true, true).encode(), GroupInfo::decode);
  Client joiner("external joiner");
  Group::ExternalJoin ej = Group::join_external(cs(), info, nullptr, joiner.signer);
  deliver(clients, nullptr, MlsMessage::parse(ej.commit.encode()));
  joiner.group = std::move(ej.group);
  clients.push_back(std::make_unique<Client>(std::move(joiner)));
  expect_agreement(clients);
  expect_all_to_all(clients);
}

TEST(Group, SerialisedStateResumesExactly) {
  auto clients = make_group(3);
  Group& b = clients[1]->g();
  MlsMessage before = clients[0]->g().encrypt_application(to_bytes("before"));
  // A pending proposal and a skipped generation survive the round trip.
  deliver(clients, clients[2].get(), clients[2]->g().propose_update());
  MlsMessage skipped = clients[0]->g().encrypt_application(to_bytes("skipped"));
  b.process(clients[0]->g().encrypt_application(to_bytes("after")));

  Bytes state = b.serialize();
  Group restored = Group::deserialize(cs(), state);
  EXPECT_EQ(restored.serialize(), state);
  EXPECT_EQ(restored.process(skipped).application_data, to_bytes("skipped"));
  EXPECT_EQ(restored.process(before).application_data, to_bytes("before"));
  clients[1]->group = std::move(restored);

  CommitResult r = clients[0]->g().commit();
  deliver(clients, clients[0].get(), r.commit);
  clients[0]->g().merge_pending_commit();
  expect_agreement(clients);

  // A pending own commit is part of the state too.
  CommitResult pending = clients[1]->g().commit();
  Group again = Group::deserialize(cs(), clients[1]->g().serialize());
  EXPECT_TRUE(again.has_pending_commit());
  again.merge_pending_commit();
  clients[1]->group = std::move(again);
  deliver(clients, clients[1].get(), pending.commit);
  expect_agreement(clients);

  Bytes truncated(state.begin(), state.begin() + state.size() / 2);
  EXPECT_THROW(Group::deserialize(cs(), truncated), Error);
}

}  // namespace
}  // namespace mls
