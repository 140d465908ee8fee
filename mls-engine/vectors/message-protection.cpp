/*
 * Checks a message-protection vector for its proposal, commit and application content. For each
 * kind, the raw content is decoded and must re-encode to the same bytes. The vector's own messages
 * are parsed, re-encoded and unprotected. The engine then signs and protects the content itself
 * and unprotects the result. Every unprotected result must verify under the case's signature key,
 * carry the raw content, and come from member 1 in the case's group and epoch. Application data
 * must be refused as a public message.
 */
#include "driver.h"
#include "messages/mls_message.h"

namespace mls::vectors {
namespace {

// Inputs shared by all three kinds; the aggregate initialization in run depends on this field
// order.
struct Fixture {
  const CipherSuite& cs;
  Bytes group_context;
  Bytes group_id;
  uint64_t epoch;
  Bytes signature_priv, signature_pub, encryption_secret, sender_data_secret, membership_key;
};

// Raw application bytes are written unchanged, while proposals and commits go through the
// content-body encoder.
Bytes body_bytes(const std::variant<Bytes, Proposal, Commit>& content) {
  return encode_with([&](Writer& w) {
    if (content.index() == 0)
      w.raw(std::get<0>(content));  // raw application data
    else
      encode_content_body(w, content);
  });
}

void check_received(const Fixture& f, Check& check, const std::string& what, const AuthenticatedContent& ac,
                    BytesView raw) {
  check.that(what + ": signature does not verify", ac.verify(f.cs, f.signature_pub, f.group_context));
  check.equal(what + ": content", raw, body_bytes(ac.content.content));
  // Sender, group id and epoch are checked together and share one failure message.
  check.that(what + ": sender is not member 1",
             ac.content.sender == Sender::member(LeafIndex(1)) && equal(ac.content.group_id, f.group_id) &&
                 ac.content.epoch == f.epoch);
}

void run_kind(const Fixture& f, Check& check, const json& tc, const std::string& name, ContentType type) {
  Bytes raw = hex(tc, name.c_str());
  FramedContent fc;
  fc.group_id = f.group_id;
  fc.epoch = f.epoch;
  fc.sender = Sender::member(LeafIndex(1));
  switch (type) {
    case ContentType::application: fc.content = raw; break;
    case ContentType::proposal: fc.content = decode_all(raw, Proposal::decode); break;
    case ContentType::commit: fc.content = decode_all(raw, Commit::decode); break;
  }
  check.equal(name + ": re-encoded", raw, body_bytes(fc.content));

  if (type != ContentType::application) {
    Bytes pub_bytes = hex(tc, (name + "_pub").c_str());
    MlsMessage pub = MlsMessage::parse(pub_bytes);
    check.equal(name + "_pub: re-encoded", pub_bytes, pub.encode());
    check_received(f, check, name + "_pub",
                   unprotect_public(f.cs, *pub.get<PublicMessage>(), f.membership_key, f.group_context), raw);

    AuthenticatedContent ac = sign_content(f.cs, WireFormat::public_message, fc, f.signature_priv, f.group_context);
    // A commit needs a confirmation tag before protection, so a filler of hash-size 0x11 bytes is
    // used.
    if (type == ContentType::commit) ac.auth.confirmation_tag = Bytes(f.cs.hash_size(), 0x11);
    PublicMessage mine = protect_public(f.cs, ac, f.membership_key, f.group_context);
    check_received(f, check, name + " protected as public",
                   unprotect_public(f.cs, mine, f.membership_key, f.group_context), raw);
  } else {
    AuthenticatedContent ac = sign_content(f.cs, WireFormat::public_message, fc, f.signature_priv, f.group_context);
    bool refused = false;
    try {
      protect_public(f.cs, ac, f.membership_key, f.group_context);
    } catch (const Error&) {
      refused = true;
    }
    check.that("application data was protected as a PublicMessage", refused);
  }

  Bytes priv_bytes = hex(tc, (name + "_priv").c_str());
  MlsMessage priv = MlsMessage::parse(priv_bytes);
  check.equal(name + "_priv: re-encoded", priv_bytes, priv.encode());
  // The sender is leaf 1, so the secret tree needs at least two leaves.
  SecretTree receiver(f.cs, f.encryption_secret, 2);
  check_received(f, check, name + "_priv",
                 unprotect_private(f.cs, *priv.get<PrivateMessage>(), receiver, f.sender_data_secret), raw);

  AuthenticatedContent ac = sign_content(f.cs, WireFormat::private_message, fc, f.signature_priv, f.group_context);
  if (type == ContentType::commit) ac.auth.confirmation_tag = Bytes(f.cs.hash_size(), 0x22);
  // Fresh sender and receiver trees built from the same secret start at the same ratchet state,
  // separate from the tree used for the vector's message above.
  SecretTree sender(f.cs, f.encryption_secret, 2), receiver2(f.cs, f.encryption_secret, 2);
  PrivateMessage mine = protect_private(f.cs, ac, sender, f.sender_data_secret);
  MlsMessage wrapped{kProtocolVersionMls10, mine};
  // Wrapping and reparsing also exercises the MlsMessage framing of the engine's own ciphertext.
  MlsMessage reparsed = MlsMessage::parse(wrapped.encode());
  AuthenticatedContent back = unprotect_private(f.cs, *reparsed.get<PrivateMessage>(), receiver2, f.sender_data_secret);
  check_received(f, check, name + " protected as private", back, raw);
  // Unlike the public path, the private round trip also requires the authentication data,
  // including any confirmation tag, to come back unchanged.
  check.that(name + " protected as private: auth data differs", back.auth == ac.auth);
}

void run(const json& tc, Check& check) {
  const uint16_t suite_id = tc["cipher_suite"].get<uint16_t>();
  GroupContext gc;
  gc.cipher_suite = suite_id;
  gc.group_id = hex(tc, "group_id");
  gc.epoch = tc["epoch"].get<uint64_t>();
  gc.tree_hash = hex(tc, "tree_hash");
  gc.confirmed_transcript_hash = hex(tc, "confirmed_transcript_hash");
  Fixture f{*default_suite(suite_id),    gc.encoded(),          gc.group_id,
            gc.epoch,                    hex(tc, "signature_priv"), hex(tc, "signature_pub"),
            hex(tc, "encryption_secret"), hex(tc, "sender_data_secret"), hex(tc, "membership_key")};
  run_kind(f, check, tc, "proposal", ContentType::proposal);
  run_kind(f, check, tc, "commit", ContentType::commit);
  run_kind(f, check, tc, "application", ContentType::application);
}

}  // namespace
MLS_VECTOR_HANDLER("message-protection", run);
}  // namespace mls::vectors
