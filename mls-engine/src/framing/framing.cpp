/*
 * Converts MLS framing structures to and from their wire encoding, signs and verifies content, and
 * wraps authenticated content as a PublicMessage or a PrivateMessage and back. A sender builds an
 * AuthenticatedContent with sign_content, then passes it to protect_public, which adds a
 * membership MAC, or to protect_private, which encrypts it with a secret-tree ratchet key and
 * hides the sender in encrypted sender data. A receiver reverses this with unprotect_public or
 * unprotect_private. open_private only stages the ratchet key on a const tree, so a caller can
 * check the content before calling SecretTree::consume; unprotect_private does both at once. Every
 * failure goes through fail rather than a return value.
 */
#include "framing/framing.h"

#include "crypto/labeled.h"
#include "schedule/group_context.h"

namespace mls {
namespace {

// The group context is appended to the to-be-signed bytes only for these two sender types;
// external and new_member_proposal senders sign without it.
bool context_in_tbs(SenderType t) { return t == SenderType::member || t == SenderType::new_member_commit; }

// Only values 1 to 3 are accepted, so a 0 or 4 fails with a decode error before any body decoding
// picks a branch.
ContentType read_content_type(Reader& r) {
  uint8_t t = r.u8();
  if (t < 1 || t > 3) fail(ErrorKind::decode, "invalid content type");
  return static_cast<ContentType>(t);
}

// AuthenticatedContentTBM: FramedContentTBS followed by FramedContentAuthData.
Bytes membership_tag_for(const CipherSuite& suite, const AuthenticatedContent& ac, BytesView membership_key,
                         BytesView group_context) {
  // The tag is computed only for member senders, so this TBS always includes the group context;
  // the auth data follows it, encoded for the content type.
  Bytes tbm = ac.to_be_signed(group_context);
  Writer w(tbm.size() + 80);
  w.raw(tbm);
  ac.auth.encode(w, ac.content.content_type());
  return suite.mac(membership_key, w.bytes());
}

// PrivateContentAAD / SenderDataAAD.
Bytes content_aad(const PrivateMessage& m) {
  // Binds the group id, epoch, content type and authenticated data to the ciphertext, so changing
  // any of them on the wire makes aead_open fail.
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<uint8_t>(m.content_type));
  w.opaque(m.authenticated_data);
  return w.take();
}

// Same fields as content_aad except authenticated_data.
Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<uint8_t>(m.content_type));
  return w.take();
}

// Proposals and commits share the handshake ratchet.
RatchetType ratchet_for(ContentType t) {
  return t == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

// XORs the first 4 nonce bytes with the guard, which needs a nonce of at least 4 bytes; sender and
// receiver apply the same guard, so the nonces match.
void apply_reuse_guard(Bytes& nonce, BytesView guard) {
  for (size_t i = 0; i < 4; ++i) nonce[i] ^= guard[i];
}

}  // namespace

void Sender::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(type));
  // New-member sender types carry no index, and decode mirrors this exactly.
  if (type == SenderType::member || type == SenderType::external) w.u32(index);
}

Sender Sender::decode(Reader& r) {
  Sender s;
  uint8_t t = r.u8();
  if (t < 1 || t > 4) fail(ErrorKind::decode, "invalid sender type");
  s.type = static_cast<SenderType>(t);
  if (s.type == SenderType::member || s.type == SenderType::external) s.index = r.u32();
  return s;
}

void encode_content_body(Writer& w, const std::variant<Bytes, Proposal, Commit>& content) {
  // Alternative order is Bytes, Proposal, Commit, so index 2 falls to default.
  switch (content.index()) {
    case 0: w.opaque(std::get<0>(content)); break;
    case 1: std::get<1>(content).encode(w); break;
    default: std::get<2>(content).encode(w); break;
  }
}

std::variant<Bytes, Proposal, Commit> decode_content_body(Reader& r, ContentType type) {
  switch (type) {
    case ContentType::application: return r.opaque_bytes();
    case ContentType::proposal: return Proposal::decode(r);
    // Commit is the only type left here, because read_content_type already limits input to 1 to 3.
    default: return Commit::decode(r);
  }
}

void FramedContent::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  w.u8(static_cast<uint8_t>(content_type()));
  encode_content_body(w, content);
}

FramedContent FramedContent::decode(Reader& r) {
  FramedContent fc;
  fc.group_id = r.opaque_bytes();
  fc.epoch = r.u64();
  fc.sender = Sender::decode(r);
  fc.authenticated_data = r.opaque_bytes();
  // The content type byte sits just before the body and chooses its decoder.
  fc.content = decode_content_body(r, read_content_type(r));
  return fc;
}

void FramedContentAuthData::encode(Writer& w, ContentType type) const {
  w.opaque(signature);
  // Only commits carry a confirmation tag; decode must read it under the same condition.
  if (type == ContentType::commit) w.opaque(confirmation_tag);
}

FramedContentAuthData FramedContentAuthData::decode(Reader& r, ContentType type) {
  FramedContentAuthData a;
  a.signature = r.opaque_bytes();
  if (type == ContentType::commit) a.confirmation_tag = r.opaque_bytes();
  return a;
}

void AuthenticatedContent::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  auth.encode(w, content.content_type());
}

Bytes AuthenticatedContent::encode() const {
  return encode_with([&](Writer& w) { encode(w); });
}

AuthenticatedContent AuthenticatedContent::decode(Reader& r) {
  AuthenticatedContent ac;
  uint16_t wf = r.u16();
  // Values outside 1 and 2 fail before any content is read.
  if (wf != 1 && wf != 2) fail(ErrorKind::decode, "invalid wire format for content");
  ac.wire_format = static_cast<WireFormat>(wf);
  ac.content = FramedContent::decode(r);
  ac.auth = FramedContentAuthData::decode(r, ac.content.content_type());
  return ac;
}

Bytes AuthenticatedContent::to_be_signed(BytesView group_context) const {
  Writer w(256 + group_context.size());
  w.u16(kProtocolVersionMls10);
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  // For other sender types the group_context argument is ignored.
  if (context_in_tbs(content.sender.type)) w.raw(group_context);
  return w.take();
}

void AuthenticatedContent::sign(const CipherSuite& suite, BytesView signature_priv, BytesView group_context) {
  auth.signature = sign_with_label(suite, signature_priv, "FramedContentTBS", to_be_signed(group_context));
}

bool AuthenticatedContent::verify(const CipherSuite& suite, BytesView signature_pub, BytesView group_context) const {
  return verify_with_label(suite, signature_pub, "FramedContentTBS", to_be_signed(group_context), auth.signature);
}

// The confirmation tag is left out: only wire format, content and signature feed the transcript.
Bytes AuthenticatedContent::confirmed_transcript_input() const {
  Writer w;
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  w.opaque(auth.signature);
  return w.take();
}

AuthenticatedContent sign_content(const CipherSuite& suite, WireFormat wire_format, FramedContent content,
                                  BytesView signature_priv, BytesView group_context) {
  AuthenticatedContent ac;
  ac.wire_format = wire_format;
  ac.content = std::move(content);
  ac.sign(suite, signature_priv, group_context);
  return ac;
}

void PublicMessage::encode(Writer& w) const {
  content.encode(w);
  auth.encode(w, content.content_type());
  // The tag is present only for member senders, matching PublicMessage::decode.
  if (content.sender.type == SenderType::member) w.opaque(membership_tag);
}

PublicMessage PublicMessage::decode(Reader& r) {
  PublicMessage m;
  m.content = FramedContent::decode(r);
  m.auth = FramedContentAuthData::decode(r, m.content.content_type());
  if (m.content.sender.type == SenderType::member) m.membership_tag = r.opaque_bytes();
  return m;
}

PublicMessage protect_public(const CipherSuite& suite, AuthenticatedContent ac, BytesView membership_key,
                             BytesView group_context) {
  // Application data is rejected here and again in unprotect_public.
  if (ac.wire_format != WireFormat::public_message) fail(ErrorKind::invalid_arg, "content not framed for a PublicMessage");
  if (ac.content.content_type() == ContentType::application)
    fail(ErrorKind::protocol, "application data cannot be sent as a PublicMessage");
  PublicMessage m;
  if (ac.content.sender.type == SenderType::member)
    m.membership_tag = membership_tag_for(suite, ac, membership_key, group_context);
  m.content = std::move(ac.content);
  m.auth = std::move(ac.auth);
  return m;
}

AuthenticatedContent unprotect_public(const CipherSuite& suite, PublicMessage m, BytesView membership_key,
                                      BytesView group_context) {
  if (m.content.content_type() == ContentType::application)
    fail(ErrorKind::protocol, "application data in a PublicMessage");
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::public_message;
  ac.content = std::move(m.content);
  ac.auth = std::move(m.auth);
  // Non-member senders pass without any MAC check; this function never checks the signature, which
  // is left to verify.
  if (ac.content.sender.type == SenderType::member) {
    Bytes expected = membership_tag_for(suite, ac, membership_key, group_context);
    // A constant-time comparison avoids revealing how many leading tag bytes matched.
    if (!constant_time_equal(expected, m.membership_tag)) fail(ErrorKind::protocol, "invalid membership tag");
  }
  return ac;
}

void PrivateMessage::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(content_type));
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}

PrivateMessage PrivateMessage::decode(Reader& r) {
  PrivateMessage m;
  m.group_id = r.opaque_bytes();
  m.epoch = r.u64();
  m.content_type = read_content_type(r);
  m.authenticated_data = r.opaque_bytes();
  m.encrypted_sender_data = r.opaque_bytes();
  m.ciphertext = r.opaque_bytes();
  return m;
}

PrivateMessage protect_private(const CipherSuite& suite, const AuthenticatedContent& ac, SecretTree& tree,
                               BytesView sender_data_secret, PrivateProtectOptions options) {
  if (ac.wire_format != WireFormat::private_message) fail(ErrorKind::invalid_arg, "content not framed for a PrivateMessage");
  if (ac.content.sender.type != SenderType::member) fail(ErrorKind::protocol, "only members send PrivateMessages");
  const ContentType type = ac.content.content_type();

  PrivateMessage m;
  m.group_id = ac.content.group_id;
  m.epoch = ac.content.epoch;
  m.content_type = type;
  m.authenticated_data = ac.content.authenticated_data;

  // PrivateMessageContent: body, auth data, zero padding.
  Writer body;
  encode_content_body(body, ac.content.content);
  ac.auth.encode(body, type);
  // Pads the body with zeros up to a multiple of the block. For example, with block 16 and body
  // 37, rem is 5, so 11 zeros bring it to 48. A block of 0 or 1 leaves the body unpadded.
  if (options.padding_block > 1) {
    size_t rem = body.size() % options.padding_block;
    if (rem != 0) body.raw(Bytes(options.padding_block - rem, 0));
  }

  // next advances the sender's ratchet for this content type; the key's generation travels in the
  // sender data so the receiver can find the same key.
  RatchetKey key = tree.next(LeafIndex(ac.content.sender.index).value, ratchet_for(type));
  // A fresh 4-byte guard is drawn for each message.
  Bytes reuse_guard = suite.random_bytes(4);
  apply_reuse_guard(key.nonce, reuse_guard);
  m.ciphertext = suite.aead_seal(key.key, key.nonce, content_aad(m), body.bytes());
  // Only the key is wiped; the nonce already carries the guard.
  secure_zero(key.key);

  // Sender data is 12 bytes: leaf index, generation, then the 4 guard bytes.
  Writer sender_data(12);
  sender_data.u32(ac.content.sender.index);
  sender_data.u32(key.generation);
  sender_data.raw(reuse_guard);
  // The sender data key depends on the content ciphertext, so the content must be sealed first.
  SenderDataKey sdk = sender_data_key(suite, sender_data_secret, m.ciphertext);
  m.encrypted_sender_data = suite.aead_seal(sdk.key, sdk.nonce, sender_data_aad(m), sender_data.bytes());
  return m;
}

OpenedPrivateMessage open_private(const CipherSuite& suite, const PrivateMessage& m, const SecretTree& tree,
                                  BytesView sender_data_secret) {
  // The sender data is decrypted first, because it names the leaf and generation needed to find
  // the content key.
  SenderDataKey sdk = sender_data_key(suite, sender_data_secret, m.ciphertext);
  auto sender_data = suite.aead_open(sdk.key, sdk.nonce, sender_data_aad(m), m.encrypted_sender_data);
  if (!sender_data) fail(ErrorKind::protocol, "cannot decrypt sender data");
  Reader sd(*sender_data);
  uint32_t leaf = sd.u32();
  uint32_t generation = sd.u32();
  BytesView reuse_guard = sd.raw(4);
  // Trailing bytes in the sender data are rejected.
  sd.expect_done();

  OpenedPrivateMessage out;
  // stage reads from a const tree and does not advance it; the key is only used up when consume is
  // called.
  out.key = tree.stage(leaf, ratchet_for(m.content_type), generation);
  Bytes nonce = out.key.key.nonce;
  apply_reuse_guard(nonce, reuse_guard);
  auto plaintext = suite.aead_open(out.key.key.key, nonce, content_aad(m), m.ciphertext);
  secure_zero(out.key.key.key);
  if (!plaintext) fail(ErrorKind::protocol, "cannot decrypt message content");

  AuthenticatedContent& ac = out.content;
  ac.wire_format = WireFormat::private_message;
  ac.content.group_id = m.group_id;
  ac.content.epoch = m.epoch;
  // The sender is rebuilt as a member at the leaf taken from the decrypted sender data.
  ac.content.sender = Sender{SenderType::member, leaf};
  ac.content.authenticated_data = m.authenticated_data;
  Reader body(*plaintext);
  ac.content.content = decode_content_body(body, m.content_type);
  ac.auth = FramedContentAuthData::decode(body, m.content_type);
  // Every byte left after the auth data must be zero padding.
  for (uint8_t b : body.raw(body.remaining()))
    if (b != 0) fail(ErrorKind::protocol, "non-zero padding in a PrivateMessage");
  return out;
}

AuthenticatedContent unprotect_private(const CipherSuite& suite, const PrivateMessage& m, SecretTree& tree,
                                       BytesView sender_data_secret) {
  // If opening fails, consume is never reached and the tree keeps the key.
  OpenedPrivateMessage opened = open_private(suite, m, tree, sender_data_secret);
  tree.consume(opened.key);
  return std::move(opened.content);
}

}  // namespace mls
