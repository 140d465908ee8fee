/*
 * Builds the labeled inputs for hashing, key expansion, signing and HPKE, then hands them to the
 * cipher suite. Each label except the one in ref_hash carries the "MLS 1.0 " prefix and is encoded
 * as one length-prefixed string. Signing, verification and HPKE all share one encoding: the
 * prefixed label followed by the content as an opaque. Decryption failure is raised as a crypto
 * error, not returned.
 */
#include "crypto/labeled.h"

#include "codec/codec.h"

namespace mls {
namespace {

constexpr std::string_view kPrefix = "MLS 1.0 ";

// opaque label<V> = "MLS 1.0 " + label
void write_label(Writer& w, std::string_view label) {
  // The header covers prefix plus label, so the two raw writes that follow form one opaque without
  // building a joined string.
  w.varint(kPrefix.size() + label.size());
  w.raw(as_view(kPrefix));
  w.raw(as_view(label));
}

Bytes label_and_content(std::string_view label, BytesView content) {
  // The initial capacity is only a size hint for the buffer; the encoding is the same without it.
  Writer w(16 + label.size() + content.size());
  write_label(w, label);
  w.opaque(content);
  return w.take();
}

}  // namespace

// Unlike the other operations, the label here is written without the "MLS 1.0 " prefix.
Bytes ref_hash(const CipherSuite& suite, std::string_view label, BytesView value) {
  Writer w(8 + label.size() + value.size());
  w.opaque(label);
  w.opaque(value);
  return suite.hash(w.bytes());
}

Bytes expand_with_label(const CipherSuite& suite, BytesView secret, std::string_view label, BytesView context,
                        size_t length) {
  Writer w(16 + label.size() + context.size());
  // The requested output length is written first, as 16 bits, ahead of the prefixed label and the
  // context.
  w.u16(static_cast<uint16_t>(length));
  write_label(w, label);
  w.opaque(context);
  return suite.kdf_expand(secret, w.bytes(), length);
}

Bytes derive_secret(const CipherSuite& suite, BytesView secret, std::string_view label) {
  // Uses an empty context, and the output length equals the suite's hash size.
  return expand_with_label(suite, secret, label, {}, suite.hash_size());
}

Bytes derive_tree_secret(const CipherSuite& suite, BytesView secret, std::string_view label, uint32_t generation,
                         size_t length) {
  // The generation becomes a 4-byte big-endian context, so generation 1 is 00 00 00 01.
  uint8_t ctx[4] = {uint8_t(generation >> 24), uint8_t(generation >> 16), uint8_t(generation >> 8),
                    uint8_t(generation)};
  return expand_with_label(suite, secret, label, ctx, length);
}

Bytes sign_with_label(const CipherSuite& suite, BytesView priv, std::string_view label, BytesView content) {
  return suite.sign(priv, label_and_content(label, content));
}

bool verify_with_label(const CipherSuite& suite, BytesView pub, std::string_view label, BytesView content,
                       BytesView signature) {
  return suite.verify(pub, label_and_content(label, content), signature);
}

hpke::Ciphertext encrypt_with_label(const CipherSuite& suite, BytesView pub, std::string_view label,
                                    BytesView context, BytesView plaintext) {
  // The labeled context is passed to HPKE base mode, together with an empty field.
  return hpke::seal_base(suite, pub, label_and_content(label, context), {}, plaintext);
}

Bytes decrypt_with_label(const CipherSuite& suite, BytesView priv, std::string_view label, BytesView context,
                         BytesView kem_output, BytesView ciphertext, BytesView pub) {
  auto pt = hpke::open_base(suite, kem_output, priv, label_and_content(label, context), {}, ciphertext, pub);
  // An empty result from HPKE is turned into an exception, so callers only ever get a plaintext
  // back.
  if (!pt) fail(ErrorKind::crypto, "HPKE decryption failed");
  return std::move(*pt);
}

}  // namespace mls
