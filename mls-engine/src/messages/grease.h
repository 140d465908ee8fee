// GREASE (RFC 9420 section 13.5): reserved values a client puts into the capability lists and
// extensions it sends, so that peers which wrongly reject unknown values show it early. Received
// GREASE values get no special treatment: they are unknown values like any other.
#pragma once

#include "crypto/suite.h"
#include "tree/leaf_node.h"

namespace mls {

// 0x0A0A, 0x1A1A, ..., 0xEAEA.
bool is_grease(uint16_t value);
uint16_t random_grease(const CipherSuite& suite);

// Adds one random GREASE value to each capability list and a GREASE extension to `leaf_extensions`
// (its type is listed in the capabilities, as leaf node validation requires).
void add_grease(const CipherSuite& suite, Capabilities& capabilities, ExtensionList& leaf_extensions);

// A GREASE extension with a few random bytes of data: for a GroupInfo, of a random type; for a key
// package, of the type listed in `capabilities`.
Extension grease_extension(const CipherSuite& suite);
Extension grease_extension(const CipherSuite& suite, const Capabilities& capabilities);

}  // namespace mls
