// The TLS 1.2 cipher suites a server of ours offers: forward secrecy
// (ECDHE) with an AEAD cipher only, so no CBC suite with its padding
// oracles (Lucky Thirteen) is ever agreed.  TLS 1.3 has only AEAD suites
// and keeps its own list.
#pragma once

inline constexpr char kVnpTls12ServerCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
