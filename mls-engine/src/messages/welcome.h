// GroupInfo, GroupSecrets and Welcome (RFC 9420 sections 12.4.3 and 12.4.3.1).
#pragma once

#include "hpke/hpke.h"
#include "schedule/group_context.h"
#include "schedule/psk.h"
#include "tree/leaf_node.h"

namespace mls {

// Extension types used in GroupInfo and GroupContext.
namespace extension_type {
// Types 1 through 5 are exactly the range is_default_extension_type accepts, so
// Capabilities::supports_extension treats each of these as supported even when a leaf does not
// list it.
inline constexpr uint16_t application_id = 1;
inline constexpr uint16_t ratchet_tree = 2;
inline constexpr uint16_t required_capabilities = 3;
inline constexpr uint16_t external_pub = 4;
inline constexpr uint16_t external_senders = 5;
}  // namespace extension_type

// The defaulted operator== compares every member, so two infos that differ only in their signature
// bytes are unequal.
struct GroupInfo {
  GroupContext group_context;
  ExtensionList extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;

  void encode(Writer& w) const;
  Bytes encode() const;
  static GroupInfo decode(Reader& r);

  Bytes to_be_signed() const;
  void sign(const CipherSuite& suite, BytesView signature_priv);
  bool verify(const CipherSuite& suite, BytesView signature_pub) const;
  bool operator==(const GroupInfo&) const = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // An empty optional and an optional holding zero bytes are different values here and compare
  // unequal.
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;

  void encode(Writer& w) const;
  static GroupSecrets decode(Reader& r);
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  hpke::Ciphertext encrypted_group_secrets;

  void encode(Writer& w) const;
  static EncryptedGroupSecrets decode(Reader& r);
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

// cipher_suite is kept as a raw 16-bit code and defaults to 0. Each entry in `secrets` names its
// recipient by the KeyPackageRef bytes in new_member.
struct Welcome {
  uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;

  void encode(Writer& w) const;
  Bytes encode() const;
  static Welcome decode(Reader& r);
  bool operator==(const Welcome&) const = default;

  // Looks up an entry by KeyPackageRef and returns a pointer to it rather than a copy.
  const EncryptedGroupSecrets* find(BytesView key_package_ref) const;
};

// Encrypts `info` with the welcome secret and adds one entry per new member.
Bytes encrypt_group_info(const CipherSuite& suite, BytesView welcome_secret, const GroupInfo& info);
// The welcome_secret argument is what welcome_secret() in the key schedule derives from the joiner
// secret and the PSK secret. A joiner therefore needs its GroupSecrets before it can open the
// GroupInfo.
GroupInfo decrypt_group_info(const CipherSuite& suite, BytesView welcome_secret, BytesView encrypted_group_info);
EncryptedGroupSecrets encrypt_group_secrets(const CipherSuite& suite, BytesView key_package_ref, BytesView init_key,
                                            BytesView encrypted_group_info, const GroupSecrets& secrets);
// `init_key` is the public key of `init_priv` when known (or empty).
GroupSecrets decrypt_group_secrets(const CipherSuite& suite, BytesView init_priv, const EncryptedGroupSecrets& egs,
                                   BytesView encrypted_group_info, BytesView init_key = {});

}  // namespace mls
