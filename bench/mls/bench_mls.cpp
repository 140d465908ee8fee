// Per-operation figures of the MLS core: key packages, group creation with N members and
// joining, update and add-one commits in a 64-member group, and message protection.
#include <benchmark/benchmark.h>

#include "group/group.h"

namespace {

using namespace mls;

// Every benchmark uses the cipher suite from `default_suite(1)`, fetched anew on each call.
const CipherSuite& cs() { return *default_suite(1); }

// A benchmark participant holding its own signature key pair, a basic credential "member-<i>", and
// one key package made when it is constructed.
struct Member {
  MemberIdentity me;
  KeyPackageBundle bundle;

  explicit Member(size_t i) {
    KeyPair sig = cs().signature_generate();
    me.credential = Credential::basic(to_bytes("member-" + std::to_string(i)));
    me.signature_priv = sig.priv;
    me.signature_pub = sig.pub;
    bundle = make_key_package();
  }

  // Signs a fresh key package with the member's existing signature keys. The lifetime spans the
  // full 64-bit range.
  KeyPackageBundle make_key_package() const {
    KeyPackageParams p;
    p.credential = me.credential;
    p.signature_priv = me.signature_priv;
    p.signature_pub = me.signature_pub;
    p.lifetime = Lifetime{0, UINT64_MAX};
    return create_key_package(cs(), p);
  }
};

// Creates members 0 to n-1, each with freshly generated keys.
std::vector<Member> members(size_t n) {
  std::vector<Member> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(i);
  return out;
}

// Add proposals for members `from` onward. The tree and the external public key are left out of
// the Welcome and GroupInfo, so joiners must be given the tree separately.
CommitOptions adds_of(const std::vector<Member>& ms, size_t from) {
  CommitOptions o;
  o.ratchet_tree_in_welcome = false;
  o.external_pub_in_group_info = false;
  for (size_t i = from; i < ms.size(); ++i) o.proposals.push_back(Proposal{Add{ms[i].bundle.key_package}});
  return o;
}

void BM_KeyPackageCreate(benchmark::State& state) {
  Member m(0);
  for (auto _ : state) benchmark::DoNotOptimize(m.make_key_package());
}
BENCHMARK(BM_KeyPackageCreate)->Unit(benchmark::kMicrosecond);

// Creates a group and adds N members in one commit (Welcome included).
void BM_CreateAndAdd(benchmark::State& state) {
  // `state.range(0)` is N. Member 0 creates the group and members 1 to N are added.
  const size_t n = static_cast<size_t>(state.range(0));
  auto ms = members(n + 1);
  CommitOptions opts = adds_of(ms, 1);
  for (auto _ : state) {
    // The group is rebuilt in every iteration, so each timed commit starts from the same
    // one-member state. The prepared options are reused.
    Group g = Group::create(cs(), to_bytes("bench"), ms[0].me);
    CommitOutput out = g.commit(opts);
    // Merging the commit is part of the timed work.
    g.merge_pending_commit();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CreateAndAdd)->Arg(1)->Arg(15)->Arg(63)->Arg(127)->Unit(benchmark::kMillisecond);

// Joins from the Welcome of a group of N + 1 members (the tree beside the Welcome).
void BM_JoinFromWelcome(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto ms = members(n + 1);
  Group g = Group::create(cs(), to_bytes("bench"), ms[0].me);
  CommitOutput out = g.commit(adds_of(ms, 1));
  g.merge_pending_commit();
  // The Welcome and the creator's tree are made once in setup and reused in every iteration.
  const Welcome& welcome = *out.welcome->get<Welcome>();
  const RatchetTree& tree = g.tree();
  for (auto _ : state) {
    // Joins as member N, the last one added. The tree is passed because `adds_of` left it out of
    // the Welcome.
    Group joined = Group::join(cs(), welcome, ms[n].bundle, ms[n].me.signature_priv, &tree);
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_JoinFromWelcome)->Arg(1)->Arg(15)->Arg(63)->Arg(127)->Unit(benchmark::kMillisecond);

// A 64-member group whose tree has been filled in by several members' commits.
struct Group64 {
  // `ms` is declared before `groups`, so it is initialized first and the constructor can read it.
  std::vector<Member> ms = members(64);
  std::vector<Group> groups;

  Group64() {
    // `groups[i]` is member i's own view of the group.
    groups.push_back(Group::create(cs(), to_bytes("bench-64"), ms[0].me));
    CommitOutput out = groups[0].commit(adds_of(ms, 1));
    groups[0].merge_pending_commit();
    for (size_t i = 1; i < ms.size(); ++i)
      groups.push_back(Group::join(cs(), *out.welcome->get<Welcome>(), ms[i].bundle, ms[i].me.signature_priv,
                                   &groups[0].tree()));
    // Each listed member makes a commit without proposals. Every other view processes it before
    // the committer merges, which keeps all 64 views in the same epoch. This fills in more of the
    // tree than the initial add alone.
    for (size_t committer : {9, 21, 37, 50, 63}) {
      CommitOutput c = groups[committer].commit();
      for (size_t j = 0; j < groups.size(); ++j)
        if (j != committer) groups[j].process(c.commit);
      groups[committer].merge_pending_commit();
    }
  }
};

void BM_UpdateCommitCreate64(benchmark::State& state) {
  Group64 g;
  for (auto _ : state) {
    // Discarding the pending commit keeps member 5's state unchanged, so every iteration commits
    // from the same epoch. The discard itself falls inside the timed loop.
    CommitOutput c = g.groups[5].commit();
    benchmark::DoNotOptimize(c);
    g.groups[5].discard_pending_commit();
  }
}
BENCHMARK(BM_UpdateCommitCreate64)->Unit(benchmark::kMillisecond);

void BM_UpdateCommitProcess64(benchmark::State& state) {
  Group64 g;
  // The commit is made once and never merged. Member 40's state is serialized before any
  // processing happens.
  CommitOutput c = g.groups[5].commit();
  Bytes receiver = g.groups[40].serialize();
  for (auto _ : state) {
    // Deserializing outside the timing lets each iteration process the same commit against a fresh
    // pre-commit copy of member 40.
    state.PauseTiming();
    Group r = Group::deserialize(cs(), receiver);
    state.ResumeTiming();
    benchmark::DoNotOptimize(r.process(c.commit));
  }
}
BENCHMARK(BM_UpdateCommitProcess64)->Unit(benchmark::kMillisecond);

// Adds one member to the 64-member group: the commit (Welcome included), and its processing by a member.
CommitOptions add_one(const Member& m) {
  // Keeps the default commit options, unlike `adds_of`.
  CommitOptions o;
  o.proposals.push_back(Proposal{Add{m.bundle.key_package}});
  return o;
}

void BM_AddOneCommitCreate64(benchmark::State& state) {
  Group64 g;
  // Index 64 makes a new member that is not yet in the 64-member group.
  Member extra(64);
  for (auto _ : state) {
    CommitOutput c = g.groups[5].commit(add_one(extra));
    benchmark::DoNotOptimize(c);
    g.groups[5].discard_pending_commit();
  }
}
BENCHMARK(BM_AddOneCommitCreate64)->Unit(benchmark::kMillisecond);

void BM_AddOneCommitProcess64(benchmark::State& state) {
  Group64 g;
  Member extra(64);
  CommitOutput c = g.groups[5].commit(add_one(extra));
  Bytes receiver = g.groups[40].serialize();
  for (auto _ : state) {
    state.PauseTiming();
    Group r = Group::deserialize(cs(), receiver);
    state.ResumeTiming();
    benchmark::DoNotOptimize(r.process(c.commit));
  }
}
BENCHMARK(BM_AddOneCommitProcess64)->Unit(benchmark::kMillisecond);

// Application messages between two members: encrypt, and decrypt (each message once).
struct Pair {
  std::vector<Member> ms = members(2);
  Group a = Group::create(cs(), to_bytes("bench-pair"), ms[0].me);
  // Optional because member b's group can only be built after a's commit.
  std::optional<Group> b;
  Pair() {
    CommitOutput out = a.commit(adds_of(ms, 1));
    a.merge_pending_commit();
    b = Group::join(cs(), *out.welcome->get<Welcome>(), ms[1].bundle, ms[1].me.signature_priv, &a.tree());
  }
};

void BM_Encrypt(benchmark::State& state) {
  Pair p;
  // `state.range(0)` bytes of one repeated value, i.e. 100 bytes or 64 KiB.
  Bytes payload(static_cast<size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(p.a.encrypt(payload));
  // Reports throughput as payload bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

void BM_Decrypt(benchmark::State& state) {
  Pair p;
  Bytes payload(static_cast<size_t>(state.range(0)), 0x61);
  std::vector<MlsMessage> batch;
  size_t next = 0;
  for (auto _ : state) {
    // Each message is decrypted only once, so batches of 256 are encrypted outside the timing and
    // refilled when used up.
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) batch.push_back(p.a.encrypt(payload));
      next = 0;
      state.ResumeTiming();
    }
    // Member b processes the messages in the order a encrypted them.
    benchmark::DoNotOptimize(p.b->process(batch[next++]));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(100)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
