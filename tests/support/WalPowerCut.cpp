/*
 * Reads a WAL log's bytes and parses its header and frame headers to find the page size and where
 * each commit ends. From these it writes a copy of the database whose log is cut, torn or missing
 * one frame. The offsets are meant to be taken from the live log first (CommitEnds, FrameSize),
 * then passed to CopyCut, and the copy is then read through Reader.
 */
#include "WalPowerCut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace walcut {

namespace {

// The log format: a 32-byte header with the page size at byte 8, then
// frames of a 24-byte header and one page; bytes 4-7 of a frame header are
// the database size after a commit, 0 for the other frames of it.
constexpr size_t kLogHeaderBytes = 32;
constexpr size_t kFrameHeaderBytes = 24;
constexpr size_t kPageSizeOffset = 8;
constexpr size_t kCommitSizeOffset = 4;

// Opening at the end gives the size. Any failure returns an empty string, which PageSize turns
// into 0.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::string();
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return in ? bytes : std::string();
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A log shorter than its header has no page size, so this returns 0.
size_t PageSize(const std::string& log) {
    if (log.size() < kLogHeaderBytes) return 0;
    const uint32_t size = BigEndian32(log, kPageSizeOffset);
    return size == 1 ? 65536 : size;  // 1 stands for 64 KiB
}

bool WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

size_t FrameSize(const std::string& wal_path) {
    const size_t page = PageSize(ReadAll(wal_path));
    return page == 0 ? 0 : kFrameHeaderBytes + page;
}

std::vector<size_t> CommitEnds(const std::string& wal_path) {
    const std::string log = ReadAll(wal_path);
    const size_t page = PageSize(log);
    std::vector<size_t> ends;
    if (page == 0) return ends;
    const size_t frame = kFrameHeaderBytes + page;
    // Only whole frames are scanned, so a partial frame at the end is ignored. With 4096-byte
    // pages, a frame is 4120 bytes and the first one ends at 4152.
    for (size_t at = kLogHeaderBytes; at + frame <= log.size(); at += frame) {
        if (BigEndian32(log, at + kCommitSizeOffset) != 0) ends.push_back(at + frame);
    }
    return ends;
}

// With a 4120-byte frame and a cut at 4152, kTornFrame keeps the real bytes 4152 to 6212 and then
// adds 2060 zeros, for 8272 bytes in all. A log that ends sooner gets more zeros. kLostFrame
// writes 4120 zeros and then the rest of the log from 8272.
bool CopyCut(const std::string& db_path, const std::string& copy_path, size_t wal_bytes, Tail tail) {
    const std::string log = ReadAll(db_path + "-wal");
    if (wal_bytes > log.size()) return false;
    std::string kept = log.substr(0, wal_bytes);
    const size_t frame = kFrameHeaderBytes + PageSize(log);
    if (tail == Tail::kTornFrame) {
        const size_t torn = std::min(log.size(), wal_bytes + frame / 2);
        kept += log.substr(wal_bytes, torn - wal_bytes);
        kept.append(wal_bytes + frame - torn, '\0');
    } else if (tail == Tail::kLostFrame) {
        kept.append(frame, '\0');
        if (wal_bytes + frame < log.size()) kept += log.substr(wal_bytes + frame);
    }
    return WriteAll(copy_path, ReadAll(db_path)) && WriteAll(copy_path + "-wal", kept);
}

Reader::Reader(const std::string& db_path) {
    sqlite3* raw = nullptr;
    // Opened read-write without the create flag, so a missing copy fails instead of producing an
    // empty database. The handle is stored even on failure, so SQLite's error handle still gets
    // closed.
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db_path;
        return;
    }
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Reader::~Reader() = default;

// A query that fails to prepare adds a test failure and returns no rows. An error during stepping
// ends the loop, keeping the rows read so far.
std::vector<std::vector<std::string>> Reader::Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* raw_stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
        return rows;
    }
    SqliteStmt stmt(raw_stmt);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt.get(), i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace walcut
