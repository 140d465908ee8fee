/*
 * Checks a messages vector: each field is decoded from its hex bytes, consuming the whole buffer,
 * then re-encoded and compared with the input. Full messages also have their wire format checked.
 * The remaining fields are decoded as bare structures, such as a ratchet tree, group secrets or
 * single proposal bodies.
 */
#include "driver.h"
#include "messages/mls_message.h"
#include "tree/ratchet_tree.h"

namespace mls::vectors {
namespace {

// Decodes the field with `decode` (whole buffer) and checks it re-encodes to the same bytes.
template <typename Decode, typename Encode>
void round_trip(const json& tc, Check& check, const char* field, Decode&& decode, Encode&& encode) {
  Bytes data = hex(tc, field);
  try {
    // A decoding Error is recorded as a failure for this field only, so the case's other fields
    // are still checked; other exception types propagate to the driver.
    auto value = decode_all(data, decode);
    check.equal(std::string(field) + " re-encoded", data, encode_with([&](Writer& w) { encode(w, value); }));
  } catch (const Error& e) {
    check.that(std::string(field) + ": " + e.what(), false);
  }
}

template <typename T>
void round_trip_struct(const json& tc, Check& check, const char* field) {
  // Adapts a type's static decode and member encode to the generic round trip.
  round_trip(tc, check, field, [](Reader& r) { return T::decode(r); },
             [](Writer& w, const T& v) { v.encode(w); });
}

void run_message(const json& tc, Check& check, const char* field, WireFormat expected) {
  round_trip_struct<MlsMessage>(tc, check, field);
  // This second parse runs outside the round trip's catch, so bytes that fail to parse end the
  // whole case.
  MlsMessage m = MlsMessage::parse(hex(tc, field));
  check.that(std::string(field) + ": unexpected wire format", m.wire_format() == expected);
}

void run(const json& tc, Check& check) {
  run_message(tc, check, "mls_welcome", WireFormat::welcome);
  run_message(tc, check, "mls_group_info", WireFormat::group_info);
  run_message(tc, check, "mls_key_package", WireFormat::key_package);
  run_message(tc, check, "public_message_application", WireFormat::public_message);
  run_message(tc, check, "public_message_proposal", WireFormat::public_message);
  run_message(tc, check, "public_message_commit", WireFormat::public_message);
  run_message(tc, check, "private_message", WireFormat::private_message);

  // The tree is always decoded under suite 1.
  const CipherSuite& cs = *default_suite(1);
  round_trip(tc, check, "ratchet_tree", [&](Reader& r) { return RatchetTree::decode(cs, r); },
             [](Writer& w, const RatchetTree& t) { t.encode(w); });
  round_trip_struct<GroupSecrets>(tc, check, "group_secrets");
  round_trip_struct<KeyPackage>(tc, check, "add_proposal");
  round_trip_struct<LeafNode>(tc, check, "update_proposal");
  // A remove proposal is just a 32-bit leaf index.
  round_trip(tc, check, "remove_proposal", [](Reader& r) { return r.u32(); },
             [](Writer& w, uint32_t v) { w.u32(v); });
  round_trip_struct<PreSharedKeyId>(tc, check, "pre_shared_key_proposal");
  round_trip_struct<ReInit>(tc, check, "re_init_proposal");
  // An external-init proposal is a single opaque byte string.
  round_trip(tc, check, "external_init_proposal", [](Reader& r) { return r.opaque_bytes(); },
             [](Writer& w, const Bytes& b) { w.opaque(b); });
  round_trip_struct<ExtensionList>(tc, check, "group_context_extensions_proposal");
  round_trip_struct<Commit>(tc, check, "commit");
}

}  // namespace
MLS_VECTOR_HANDLER("messages", run);
}  // namespace mls::vectors
