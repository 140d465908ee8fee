// Members with real keys for tree tests.
#pragma once

#include <string>

#include "crypto/suite.h"
#include "tree/treekem.h"

namespace mls::test {

inline const CipherSuite& suite1() { return *default_suite(1); }

struct TestMember {
  KeyPair signature;
  KeyPair encryption;
  LeafNode leaf;  // key_package source, as added by an Add proposal
};

inline TestMember make_member(const std::string& name) {
  const CipherSuite& s = suite1();
  TestMember m{s.signature_generate(), s.kem_generate(), {}};
  m.leaf.encryption_key = m.encryption.pub;
  m.leaf.signature_key = m.signature.pub;
  m.leaf.credential = Credential::basic(to_bytes(name));
  m.leaf.capabilities = Capabilities::defaults();
  m.leaf.source = LeafNodeSource::key_package;
  m.leaf.lifetime = {0, UINT64_MAX};
  m.leaf.sign(s, m.signature.priv, {}, LeafIndex(0));
  return m;
}

}  // namespace mls::test
