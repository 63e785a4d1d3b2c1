#pragma once
// Ufile_fest: the base of manifests. A subclass gives the payload layout (read, write) and the
// listing for people (write_info_file); the base moves payloads in and out of the encoded
// container with the global key pair. Main thread only: reading and writing go through the
// shared buffer Eutil::byteArray(), so nothing else may use it during these calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/ufile_item.h"
#include "util/bytes.h"

namespace dlaunch {

class ByteArray;

class Ufile_fest {
  public:
    virtual ~Ufile_fest();

    // Describes the manifest in log records.
    std::string doc;

    // The payload into ba, appended at its length.
    virtual void write(ByteArray& ba) = 0;
    // The payload from ba, from position 0; failures of the buffer's reads reach the caller.
    virtual void read(ByteArray& ba) = 0;
    // The listing for people: to the console when file is absent or empty, otherwise to file
    // (replacing it). Returned either way.
    virtual std::string write_info_file(const std::optional<std::string>& file) = 0;

    // Decodes the container b and reads its payload. The payload becomes the shared buffer's
    // whole storage, so a truncated payload fails to read rather than running on into bytes an
    // earlier user of the buffer left behind. Decoding failures (CodecError) and read failures
    // (std::out_of_range) reach the caller; entries read before a failure stay.
    void read_file(std::span<const uint8_t> b);
    // Reads the whole file (engine::FileError reaches the caller) and passes it to read_file;
    // returns the file's still encoded bytes.
    Bytes read_file2(const std::string& file);
    // Encodes the payload and writes it to file, creating its folder and replacing the file
    // atomically; returns the encoded bytes.
    Bytes write_file(const std::string& file);
    // The encoded payload, as write_file would write it.
    Bytes encoded();

  protected:
    // Replaces md5 and length of the last entry of list with this name (keeping its other
    // fields), or appends a new entry.
    static void add_file(std::vector<std::shared_ptr<Ufile_item>>& list, const std::string& name,
                         const std::string& md5, int32_t length);
};

}  // namespace dlaunch
