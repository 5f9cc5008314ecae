// Small records made of a fixed sequence of sections. None of the
// operations flushes.
#pragma once

#include "Channel.h"

#include <cstdint>
#include <string>

struct ObjectID {
    uint64_t sync_id = 0;
    std::string path;
};

struct ObjectMetadata {
    uint32_t mtime = 0;
    uint64_t size = 0;
    std::string checksum;
};

struct CommonAttributeBlock {
    uint32_t mtime = 0;
};

struct View {
    uint64_t id = 0;
    std::string name;
};

// Three numbers sent as the text "major.minor.patch".
struct VersionTriple {
    uint32_t major_number = 0;
    uint32_t minor_number = 0;
    uint32_t patch_number = 0;
};
struct ProtocolVersion : VersionTriple {};
struct FilterVersion : VersionTriple {};

// Longest version text a reader accepts.
constexpr uint32_t kVersionTextMax = 32;

int ProtoWriteObjectId(Channel& channel, const ObjectID& id);
int ProtoReadObjectId(Channel& channel, ObjectID& id);
int ProtoWriteObjectMetadata(Channel& channel, const ObjectMetadata& metadata);
int ProtoReadObjectMetadata(Channel& channel, ObjectMetadata& metadata);
int ProtoWriteCommonAttributeBlock(Channel& channel, const CommonAttributeBlock& block);
int ProtoReadCommonAttributeBlock(Channel& channel, CommonAttributeBlock& block);
int ProtoWriteView(Channel& channel, const View& view);
int ProtoReadView(Channel& channel, View& view);
// 0, -3 (text cannot be formatted), -5 (not three numbers) or the failure.
int ProtoWriteProtocolVersion(Channel& channel, const ProtocolVersion& version);
int ProtoReadProtocolVersion(Channel& channel, ProtocolVersion& version);
int ProtoWriteFilterVersion(Channel& channel, const FilterVersion& version);
int ProtoReadFilterVersion(Channel& channel, FilterVersion& version);

// Parses exactly "N.N.N" (decimal, each fitting 32 bits).
bool ParseVersionText(const std::string& text, VersionTriple& version);
