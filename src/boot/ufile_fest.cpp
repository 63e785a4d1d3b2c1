#include "boot/ufile_fest.h"

#include "config/e_ini.h"
#include "io/ufile.h"
#include "util/byte_array.h"
#include "util/eutil.h"

namespace dlaunch {

Ufile_fest::~Ufile_fest() = default;

void Ufile_fest::read_file(std::span<const uint8_t> b) {
    ByteArray& ba = Eutil::byteArray();
    // Adopting the decoded array ends the storage with the payload: the buffer's reads may go
    // up to its capacity, and copying into the kept storage would leave stale bytes past it.
    ba.setBytes(Eutil::byte_decode(b));
    read(ba);
}

Bytes Ufile_fest::read_file2(const std::string& file) {
    Eutil::log2assert(E_ini::log > 0, "[本地]读取" + doc, file);
    Bytes raw = Ufile::ReadAllBytes(file);
    read_file(raw);
    return raw;
}

Bytes Ufile_fest::encoded() {
    ByteArray& ba = Eutil::byteArray();
    write(ba);
    std::span<const uint8_t> payload;
    if (const BytesRef& src = ba.getSource())
        payload = std::span<const uint8_t>(*src).first(static_cast<size_t>(ba.getLength()));
    return Eutil::byte_encode(payload);
}

Bytes Ufile_fest::write_file(const std::string& file) {
    Bytes bytes = encoded();
    Ufile::WriteAllBytes2(file, bytes);
    return bytes;
}

void Ufile_fest::add_file(std::vector<std::shared_ptr<Ufile_item>>& list, const std::string& name,
                          const std::string& md5, int32_t length) {
    for (size_t i = list.size(); i-- > 0;) {
        Ufile_item* item = list[i].get();
        if (item && item->name == name) {
            item->md5 = md5;
            item->length = length;
            return;
        }
    }
    list.push_back(std::make_shared<Ufile_item>(name, md5, length));
}

}  // namespace dlaunch
