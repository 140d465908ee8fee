/*
 * Tests the secret tree's per-leaf ratchets and the PSK helpers for suite 1. A sender and a
 * receiver tree are built from the same secret and leaf count. next hands out consecutive
 * generations, while get fetches a chosen generation, uses it up and keeps the skipped ones within
 * the limits. encode and decode must carry this state over exactly. The PSK test round-trips both
 * kinds of id and checks how psk_secret combines ids with their secrets.
 */
#include <gtest/gtest.h>

#include "schedule/psk.h"
#include "schedule/secret_tree.h"

namespace mls {
namespace {

const CipherSuite& suite() { return *default_suite(1); }

TEST(SecretTree, SenderAndReceiverAgreeOutOfOrderAndKeysAreSingleUse) {
  Bytes secret(32, 0x42);
  SecretTree sender(suite(), secret, 5), receiver(suite(), secret, 5);
  std::vector<RatchetKey> sent;
  // Generations 0 to 5 of leaf 3's application ratchet.
  for (int i = 0; i < 6; ++i) sent.push_back(sender.next(3, RatchetType::application));
  EXPECT_EQ(sent[5].generation, 5u);
  // The receiver asks for 4, 0, 5, 2 out of order and must still derive the sender's keys.
  for (int i : {4, 0, 5, 2}) EXPECT_EQ(receiver.get(3, RatchetType::application, i).key, sent[i].key);
  // Replays of used generations fail, skipped ones are still there.
  EXPECT_THROW(receiver.get(3, RatchetType::application, 4), Error);
  EXPECT_THROW(receiver.get(3, RatchetType::application, 0), Error);
  EXPECT_EQ(receiver.get(3, RatchetType::application, 1).nonce, sent[1].nonce);
  // Handshake and application ratchets are independent; other leaves differ.
  EXPECT_NE(receiver.get(3, RatchetType::handshake, 0).key, sent[0].key);
  EXPECT_NE(receiver.get(4, RatchetType::application, 0).key, sent[0].key);
  // Leaf 8 lies outside a 5-leaf tree.
  EXPECT_THROW(receiver.get(8, RatchetType::application, 0), Error);
}

TEST(SecretTree, WindowAndForwardDistanceAreEnforced) {
  // A distance of 10 allows a jump from 0 to 10 but not to 11. A window of 2 keeps only the two
  // skipped generations nearest the newest one.
  RatchetLimits limits{.out_of_order_window = 2, .max_forward_distance = 10};
  SecretTree tree(suite(), Bytes(32, 1), 2, limits);
  EXPECT_THROW(tree.get(1, RatchetType::handshake, 11), Error);
  tree.get(1, RatchetType::handshake, 10);  // skips 0..9, keeps only 8 and 9
  EXPECT_THROW(tree.get(1, RatchetType::handshake, 7), Error);
  EXPECT_NO_THROW(tree.get(1, RatchetType::handshake, 8));
  EXPECT_NO_THROW(tree.get(1, RatchetType::handshake, 9));
}

TEST(SecretTree, SerialisedStateContinuesExactly) {
  SecretTree a(suite(), Bytes(32, 7), 4);
  // Leaves partly advanced state, with generations 0 to 2 of leaf 2 held back and one handshake
  // generation used on leaf 0. Serialisation must therefore carry cached keys and counters.
  a.get(2, RatchetType::application, 3);
  a.next(0, RatchetType::handshake);
  Writer w;
  a.encode(w);
  Reader r(w.bytes());
  SecretTree b = SecretTree::decode(suite(), r);
  EXPECT_TRUE(r.done());
  Writer w2;
  b.encode(w2);
  // Re-encoding the decoded tree gives identical bytes, so decoding keeps everything encoding
  // writes.
  EXPECT_EQ(w.bytes(), w2.bytes());
  EXPECT_EQ(a.get(2, RatchetType::application, 1).key, b.get(2, RatchetType::application, 1).key);
  EXPECT_EQ(a.next(0, RatchetType::handshake).key, b.next(0, RatchetType::handshake).key);
  EXPECT_EQ(a.get(1, RatchetType::application, 0).key, b.get(1, RatchetType::application, 0).key);
}

TEST(Psk, IdsRoundTripAndResumptionChangesTheSecret) {
  auto ext = PreSharedKeyId::external(Bytes{1, 2}, Bytes(32, 3));
  auto res = PreSharedKeyId::resumption(ResumptionPskUsage::reinit, Bytes{9}, 77, Bytes(32, 4));
  for (const auto& id : {ext, res}) {
    Bytes enc = encode_with([&](Writer& w) { id.encode(w); });
    EXPECT_EQ(decode_all(enc, PreSharedKeyId::decode), id);
  }
  // A one-byte input must be rejected.
  Bytes bad = from_hex("03");
  EXPECT_THROW(decode_all(bad, PreSharedKeyId::decode), Error);

  Bytes psk(32, 5);
  PskWithSecret one[] = {{&ext, psk}};
  PskWithSecret two[] = {{&ext, psk}, {&res, psk}};
  // With no PSKs the result is zero bytes of hash length (32 here); adding a second id must change
  // the result.
  EXPECT_EQ(psk_secret(suite(), {}), Bytes(32, 0));
  EXPECT_NE(psk_secret(suite(), one), psk_secret(suite(), two));
}

}  // namespace
}  // namespace mls
