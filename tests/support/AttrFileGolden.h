// A hand-built attribute file, laid out field by field, for a file carrying
// user.alpha = "1234", user.Beta = "xyz", Finder information "TEXTttxt"
// followed by zeros and the resource fork "RSRC".
#pragma once

#include <cstdint>
#include <string>

inline std::string BigEndian32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string BigEndian16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

inline std::string GoldenFinderInfo() { return std::string("TEXTttxt") + std::string(24, '\0'); }

inline std::string GoldenAttributeFile() {
    std::string f;
    f += BigEndian32(0x00051607);                     // 0: magic
    f += BigEndian32(0x00020000);                     // 4: version
    f += "Mac OS X        ";                          // 8: filler
    f += BigEndian16(2);                              // 24: entries
    f += BigEndian32(9) + BigEndian32(50) + BigEndian32(113);  // 26: Finder info, ends at 163
    f += BigEndian32(2) + BigEndian32(163) + BigEndian32(4);   // 38: resource fork
    f += GoldenFinderInfo();                          // 50
    f += std::string(2, '\0');                        // 82: padding
    f += "ATTR";                                      // 84
    f += BigEndian32(0);                              // 88: debug tag
    f += BigEndian32(163);                            // 92: total size
    f += BigEndian32(156);                            // 96: data start = 120 + 16 + 20
    f += BigEndian32(7);                              // 100: data length
    f += std::string(12, '\0');                       // 104: reserved
    f += BigEndian16(0);                              // 116: flags
    f += BigEndian16(2);                              // 118: attributes
    // 120: "Beta" sorts before "alpha" (byte order). 11 + 5 = 16 bytes.
    f += BigEndian32(156) + BigEndian32(3) + BigEndian16(0) + std::string(1, 5) + std::string("Beta\0", 5);
    // 136: 11 + 6 = 17, padded to 20 bytes.
    f += BigEndian32(159) + BigEndian32(4) + BigEndian16(0) + std::string(1, 6) + std::string("alpha\0\0\0\0", 9);
    f += "xyz1234";                                   // 156: values
    f += "RSRC";                                      // 163: resource fork
    return f;
}
