#include "boot/module_decoder.h"

#include <algorithm>
#include <utility>

#include "engine/clock.h"
#include "engine/hotfix_runtime.h"
#include "util/eutil.h"
#include "util/gzip.h"

namespace dlaunch {

namespace {

// Decoding memory above this is let go of after each file rather than kept for the next: a large
// module's buffers would otherwise stay beside every memory file made after it.
constexpr size_t kKeptScratch = size_t{4} << 20;

// Decompresses gzip stream `stream` into scratch.content; returns its length.
size_t decompress(std::span<const uint8_t> stream, ModuleDecoder::Scratch& scratch,
                  int64_t& decompress_ms) {
    // The engine clock belongs to the main thread; the real one is what it reads in a game.
    const engine::RealClock clock;
    const int64_t t0 = clock.local_ms();
    const size_t n = gzip::decompress_into(stream, Eutil::decode_limit, scratch.content);
    decompress_ms = clock.local_ms() - t0;
    return n;
}

engine::ModuleImage image_of_content(ModuleDecoder::Scratch& scratch, size_t n, const char* label) {
    engine::ModuleImage image(std::span<const uint8_t>(scratch.content.data(), n), label);
    if (scratch.content.capacity() > kKeptScratch) Bytes().swap(scratch.content);
    return image;
}

}  // namespace

engine::ModuleImage ModuleDecoder::decode(std::span<const uint8_t> b, const char* label,
                                          Scratch& scratch, int64_t& decompress_ms,
                                          const Cdes* cd) {
    const size_t n = decompress(Eutil::decrypt_into(b, scratch.stream, cd), scratch, decompress_ms);
    if (scratch.stream.capacity() > kKeptScratch) Bytes().swap(scratch.stream);
    return image_of_content(scratch, n, label);
}

engine::ModuleImage ModuleDecoder::decode_in_place(std::span<uint8_t> b, const char* label,
                                                   Scratch& scratch, int64_t& decompress_ms,
                                                   const Cdes* cd) {
    Eutil::decrypt_in_place(b, cd);
    return image_of_content(scratch, decompress(b, scratch, decompress_ms), label);
}

engine::ModuleImage ModuleDecoder::decode_taken(BytesRef& b, bool sole, const char* label,
                                                Scratch& scratch, int64_t& decompress_ms,
                                                const Cdes* cd, std::string* digest) {
    size_t n = 0;
    if (sole) {
        Eutil::decrypt_in_place(*b, cd);
        n = decompress(*b, scratch, decompress_ms);
    } else {
        n = decompress(Eutil::decrypt_into(*b, scratch.stream, cd), scratch, decompress_ms);
        if (scratch.stream.capacity() > kKeptScratch) Bytes().swap(scratch.stream);
    }
    // The container is spent: let go of before the memory file is filled, so the two are never
    // held together with the content.
    b.reset();
    if (digest) *digest = engine::HotfixRuntime::digest({scratch.content.data(), n});
    return image_of_content(scratch, n, label);
}

std::shared_ptr<const Cdes> ModuleDecoder::key_pair() {
    if (!Eutil::_cdkey) return Eutil::setCD_key(Eutil::default_key(), Eutil::default_civ());
    // A copy, so a later change to the shared key does not reach jobs already queued.
    auto pair = std::make_shared<Cdes>(*Eutil::_cdkey);
    if (!pair->key) pair->key.emplace();
    return pair;
}

ModuleDecoder::ModuleDecoder(engine::WorkerPool* pool) : batch_(pool) {
    scratch_.resize(batch_.lanes());
}

ModuleDecoder::~ModuleDecoder() = default;

void ModuleDecoder::start(const std::shared_ptr<Ufile_item>& file, const char* label,
                          bool with_digest) {
    if (!file->b) return;
    for (Decoded& d : list_) d.superseded = d.superseded || d.f == file;
    Decoded& d = list_.emplace_back(file, key_pair(), label);
    d.with_digest = with_digest;
    // Decided here, on the thread every holder lets go of a container on (see the header).
    const bool sole = file->b.use_count() == 1;
    batch_.add([&d, sole, bytes = std::exchange(file->b, nullptr),
                &scratch = scratch_](size_t lane) mutable {
        try {
            d.image.emplace(decode_taken(bytes, sole, d.label, scratch[lane], d.ms, d.pair.get(),
                                         d.with_digest ? &d.digest : nullptr));
        } catch (...) {
            d.failure = std::current_exception();
        }
    });
}

void ModuleDecoder::wait() {
    batch_.wait();
    std::erase_if(list_, [](const Decoded& d) { return d.superseded; });
}

bool ModuleDecoder::ready() {
    if (!batch_.poll()) return false;
    std::erase_if(list_, [](const Decoded& d) { return d.superseded; });
    return true;
}

ModuleDecoder::Decoded* ModuleDecoder::find(const std::shared_ptr<Ufile_item>& file) {
    for (Decoded& d : list_)
        if (d.f == file) return &d;
    return nullptr;
}

// Call it after wait, as it erases records without checking for running jobs.
void ModuleDecoder::forget(const std::vector<std::shared_ptr<Ufile_item>>& files) {
    std::erase_if(list_, [&files](const Decoded& d) {
        return std::find(files.begin(), files.end(), d.f) != files.end();
    });
}

// Adds up the time of each job, so two modules taking 40 ms side by side count as 80.
int64_t ModuleDecoder::decompress_ms() const {
    int64_t ms = 0;
    for (const Decoded& d : list_) ms += d.ms;
    return ms;
}

}  // namespace dlaunch
