#include "byte_code_decoder.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace boxsim {

namespace {

// The box's code table, one line per high nibble of the byte value, one
// "bits:code" pair (code in hexadecimal) per low nibble.
constexpr const char* kCodeRows[16] = {
    "2:0 6:19 7:40 5:D 7:49 7:53 8:B5 8:C3 6:21 8:BB 9:1B1 10:3B0 8:BC 10:381 9:195 7:41",  // 0x
    "5:B 7:4D 9:194 9:198 6:27 9:1C1 9:1BC 9:1B3 6:23 8:A4 10:3E3 10:3C6 8:B2 12:FC0 9:1BD 10:3C7",  // 1x
    "5:9 5:8 10:3BC 10:3A0 5:A 8:C6 9:1B6 7:45 7:55 11:7D2 9:1B7 10:398 8:BD 10:3DD 8:DF 10:3B1",  // 2x
    "7:51 9:1CE 10:3B3 9:1C3 8:A9 10:3D6 11:7C3 9:1A0 7:57 8:CE 11:7F3 11:7F7 8:A0 10:3E7 11:7B9 10:3CA",  // 3x
    "8:A5 10:3A9 8:CF 11:781 9:1B9 10:399 11:7D4 11:7DB 9:1D3 10:3C2 11:7E4 10:3B4 9:1D5 9:1A1 9:1D7 9:1C7",  // 4x
    "9:1BA 12:FE1 9:1CD 9:1C6 9:1AC 10:3B5 10:3C4 12:FD1 10:3A1 10:3A8 12:FED 11:7E9 10:3E5 12:FE0 11:7DA 10:3BD",  // 5x
    "8:B8 7:5B 10:3C9 10:390 9:199 8:B3 11:7B8 10:3B9 10:3A4 9:188 11:7E7 9:1D1 9:190 9:1DD 9:181 8:C9",  // 6x
    "9:180 10:3EB 8:C5 9:1B8 8:BF 9:1CA 10:3DE 11:7E5 9:1A4 11:780 11:7EB 12:FF5 10:3D4 12:FF7 11:7D1 10:3B8",  // 7x
    "7:48 10:3D2 10:3C3 10:3AD 8:C1 9:1DB 8:C2 8:CB 9:1C5 12:FD8 10:3D9 11:7E1 9:191 10:391 8:BA 6:18",  // 8x
    "9:1B5 11:7D9 10:3D7 10:3D1 10:3B2 12:FE5 10:3D5 11:7C0 9:1B0 8:BE 13:1FF1 13:1FF0 11:7C8 12:FFB 11:7C9 7:4C",  // 9x
    "8:A8 10:380 10:3C1 9:1C2 9:1A2 9:1AD 10:3CC 10:3C5 9:1BB 12:FF1 11:7EE 11:7EF 9:1B4 10:3C8 9:1AB 5:F",  // Ax
    "9:1AA 11:7B0 11:7A1 10:3CB 9:1CF 9:1C4 9:1B2 12:FF2 8:D3 8:C7 13:1FFC 12:FFD 10:3EF 8:B1 8:CD 8:B0",  // Bx
    "7:44 11:7C2 10:3D3 10:3DA 9:1A8 11:7C4 9:1CB 10:3CF 8:B4 11:7E3 12:FD0 8:B9 9:1A3 11:7DD 9:1C9 9:1DF",  // Cx
    "10:3CE 13:1FF5 13:1FF4 12:FEC 11:7D3 11:7EA 10:3DF 13:1FF9 9:1A9 9:1A5 12:FFF 13:1FFD 11:7E2 13:1FF8 10:3AC 12:FF4",  // Dx
    "6:25 11:7D8 12:FF3 11:7DC 10:3DB 11:7ED 11:7F5 11:7C5 11:7B1 12:FE8 12:FF6 12:FF9 11:7CD 12:FE4 11:7CC 10:3CD",  // Ex
    "7:56 8:A1 8:D7 12:FE9 11:7D0 12:FF0 11:7D5 12:FD9 9:189 11:7C1 11:7F1 12:FC1 10:3A5 11:7E6 11:7A0 5:E",  // Fx
};

// A binary tree walked one received bit at a time: inner nodes have two
// children, leaves a byte value. A complete code of 256 leaves has 511
// nodes.
constexpr int kMaxNodes = 511;
constexpr int16_t kNone = -1;

struct Node {
  int16_t child[2] = {kNone, kNone};
  int16_t value = kNone;
};

struct CodeTree {
  std::array<Node, kMaxNodes> nodes;
  int used = 1;
  bool complete = true;

  // Adds one code; false when it collides with another or the tree is full.
  bool add(unsigned bits, unsigned code, int value) {
    int at = 0;
    for (int i = int(bits) - 1; i >= 0; --i) {
      if (nodes[at].value != kNone) return false;  // a shorter code is a prefix of this one
      const int bit = (code >> i) & 1;
      if (nodes[at].child[bit] == kNone) {
        if (used == kMaxNodes) return false;
        nodes[at].child[bit] = int16_t(used++);
      }
      at = nodes[at].child[bit];
    }
    if (nodes[at].value != kNone || nodes[at].child[0] != kNone || nodes[at].child[1] != kNone) return false;
    nodes[at].value = int16_t(value);
    return true;
  }
};

CodeTree buildTree() {
  CodeTree tree;
  for (int high = 0; high < 16; ++high) {
    const char* p = kCodeRows[high];
    for (int low = 0; low < 16; ++low) {
      char* end = nullptr;
      const unsigned long bits = std::strtoul(p, &end, 10);
      if (*end != ':' || bits < 2 || bits > 13) {
        tree.complete = false;
        return tree;
      }
      const unsigned long code = std::strtoul(end + 1, &end, 16);
      if (code >> bits != 0 || !tree.add(unsigned(bits), unsigned(code), high * 16 + low)) {
        tree.complete = false;
        return tree;
      }
      p = end;
    }
  }
  // Complete: every inner node has both children, so no bit string is
  // left without a byte value.
  for (int i = 0; i < tree.used; ++i) {
    const Node& n = tree.nodes[i];
    if (n.value == kNone && (n.child[0] == kNone || n.child[1] == kNone)) tree.complete = false;
  }
  return tree;
}

const CodeTree& tree() {
  static const CodeTree built = [] {
    CodeTree t = buildTree();
    if (!t.complete) {
      std::fputs("boxsim: the byte code table is not a complete prefix-free code\n", stderr);
      std::abort();
    }
    return t;
  }();
  return built;
}

}  // namespace

bool byteCodeTableIsComplete() { return buildTree().complete; }

ByteCodeDecoder::ByteCodeDecoder() { (void)tree(); }

size_t ByteCodeDecoder::decode(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t wanted) {
  const auto& nodes = tree().nodes;
  size_t used = 0;
  while (out.size() < wanted) {
    if (bitsLeft_ == 0) {
      if (used == in.size()) break;
      byte_ = in[used++];
      bitsLeft_ = 8;
    }
    --bitsLeft_;
    node_ = uint16_t(nodes[node_].child[(byte_ >> bitsLeft_) & 1]);
    if (nodes[node_].value != kNone) {
      out.push_back(uint8_t(nodes[node_].value));
      node_ = 0;
    }
  }
  return used;
}

bool ByteCodeDecoder::endsWithPadding() const {
  const unsigned mask = (1u << bitsLeft_) - 1;
  return node_ == 0 && (byte_ & mask) == mask;
}

}  // namespace boxsim
