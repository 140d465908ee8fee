// Message framing (RFC 9420 section 6): FramedContent, its authentication,
// PublicMessage and PrivateMessage.
#pragma once

#include "messages/proposal.h"
#include "schedule/secret_tree.h"

namespace mls {

enum class WireFormat : uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };

enum class SenderType : uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };

struct Sender {
  SenderType type = SenderType::member;
  uint32_t index = 0;  // leaf_index for members, sender_index for external senders

  static Sender member(LeafIndex leaf) { return Sender{SenderType::member, leaf.value}; }
  void encode(Writer& w) const;
  static Sender decode(Reader& r);
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal or commit

  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  void encode(Writer& w) const;
  static FramedContent decode(Reader& r);
  bool operator==(const FramedContent&) const = default;
};

// Encodes / decodes the body selected by a content type (shared with PrivateMessageContent).
void encode_content_body(Writer& w, const std::variant<Bytes, Proposal, Commit>& content);
std::variant<Bytes, Proposal, Commit> decode_content_body(Reader& r, ContentType type);

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only

  void encode(Writer& w, ContentType type) const;
  static FramedContentAuthData decode(Reader& r, ContentType type);
  bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  FramedContentAuthData auth;

  void encode(Writer& w) const;
  Bytes encode() const;
  static AuthenticatedContent decode(Reader& r);

  // FramedContentTBS; `group_context` is the encoded GroupContext, used for member and
  // new_member_commit senders.
  Bytes to_be_signed(BytesView group_context) const;
  void sign(const CipherSuite& suite, BytesView signature_priv, BytesView group_context);
  bool verify(const CipherSuite& suite, BytesView signature_pub, BytesView group_context) const;

  // ConfirmedTranscriptHashInput: wire_format, content, signature.
  Bytes confirmed_transcript_input() const;

  bool operator==(const AuthenticatedContent&) const = default;
};

// Builds and signs an AuthenticatedContent (without confirmation tag).
AuthenticatedContent sign_content(const CipherSuite& suite, WireFormat wire_format, FramedContent content,
                                  BytesView signature_priv, BytesView group_context);

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only

  void encode(Writer& w) const;
  static PublicMessage decode(Reader& r);
  bool operator==(const PublicMessage&) const = default;
};

// Wraps signed content as a PublicMessage, adding the membership tag for member senders.
// Application data cannot be sent as a PublicMessage.
PublicMessage protect_public(const CipherSuite& suite, AuthenticatedContent content, BytesView membership_key,
                             BytesView group_context);
// Checks the membership tag (member senders) and returns the content; the caller
// verifies the signature with the sender's key.
AuthenticatedContent unprotect_public(const CipherSuite& suite, PublicMessage message, BytesView membership_key,
                                      BytesView group_context);

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;

  void encode(Writer& w) const;
  static PrivateMessage decode(Reader& r);
  bool operator==(const PrivateMessage&) const = default;
};

struct PrivateProtectOptions {
  // The content plus padding is a multiple of this many bytes (0 or 1: no padding).
  size_t padding_block = 32;
};

// Encrypts signed content from a member with the sender's next ratchet key.
PrivateMessage protect_private(const CipherSuite& suite, const AuthenticatedContent& content, SecretTree& tree,
                               BytesView sender_data_secret, PrivateProtectOptions options = {});

struct OpenedPrivateMessage {
  AuthenticatedContent content;
  StagedKey key;  // consume it in the tree once the content is accepted
};

// Decrypts sender data and content without changing `tree`. The caller verifies the signature with
// the sender's key (content.sender.index) and only then consumes the key.
OpenedPrivateMessage open_private(const CipherSuite& suite, const PrivateMessage& message, const SecretTree& tree,
                                  BytesView sender_data_secret);

// open_private, consuming the generation's key at once.
AuthenticatedContent unprotect_private(const CipherSuite& suite, const PrivateMessage& message, SecretTree& tree,
                                       BytesView sender_data_secret);

}  // namespace mls
