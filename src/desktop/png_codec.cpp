/*
 * Encodes and decodes 8-bit RGB images as PNG through a libpng that is opened at run time. A table
 * of function pointers is filled once per process, and both write_png and read_png get it through
 * checked_png, which throws if it is unusable. Writing goes row by row through libpng's classic
 * interface, whose errors come back by longjmp and are turned into a false result in encode.
 * Reading loads the bounded file into memory first and uses the simplified png_image interface,
 * which reports errors by return value.
 */
#include "desktop/png_codec.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/file_reader.hpp"
#include "common/shared_library.hpp"

namespace vantu::desktop {

namespace {

// Each pointer takes its type from the declaration in png.h, so calls through the table are
// type-checked like direct ones. The pointers may be used only when ok is true.
struct PngApi {
    decltype(&::png_create_write_struct) create_write_struct;
    decltype(&::png_create_info_struct) create_info_struct;
    decltype(&::png_destroy_write_struct) destroy_write_struct;
    decltype(&::png_set_longjmp_fn) set_longjmp_fn;
    decltype(&::png_init_io) init_io;
    decltype(&::png_set_IHDR) set_IHDR;
    decltype(&::png_set_compression_level) set_compression_level;
    decltype(&::png_set_filter) set_filter;
    decltype(&::png_write_info) write_info;
    decltype(&::png_write_row) write_row;
    decltype(&::png_write_end) write_end;
    decltype(&::png_image_begin_read_from_memory) image_begin_read_from_memory;
    decltype(&::png_image_finish_read) image_finish_read;
    decltype(&::png_image_free) image_free;
    bool ok = false;
};

// The library object and the table are allocated once and never freed, so the pointers stay valid
// until the process ends, even during static destruction. The outcome is kept too: a failed load
// is not tried again.
const PngApi& png() {
    static const PngApi* api = [] {
        auto* lib = new common::SharedLibrary({"libpng16.so.16", "libpng16.so"});
        auto* a = new PngApi{};
        lib->bind("png_create_write_struct", a->create_write_struct);
        lib->bind("png_create_info_struct", a->create_info_struct);
        lib->bind("png_destroy_write_struct", a->destroy_write_struct);
        lib->bind("png_set_longjmp_fn", a->set_longjmp_fn);
        lib->bind("png_init_io", a->init_io);
        lib->bind("png_set_IHDR", a->set_IHDR);
        lib->bind("png_set_compression_level", a->set_compression_level);
        lib->bind("png_set_filter", a->set_filter);
        lib->bind("png_write_info", a->write_info);
        lib->bind("png_write_row", a->write_row);
        lib->bind("png_write_end", a->write_end);
        lib->bind("png_image_begin_read_from_memory", a->image_begin_read_from_memory);
        lib->bind("png_image_finish_read", a->image_finish_read);
        lib->bind("png_image_free", a->image_free);
        a->ok = lib->loaded() && lib->error().empty();
        return a;
    }();
    return *api;
}

const PngApi& checked_png() {
    const PngApi& api = png();
    if (!api.ok) throw std::runtime_error("libpng is not available");
    return api;
}

// Deleter for unique_ptr, which calls it only for a non-null file. The result of fclose is dropped
// here, so write_png flushes first to learn of late write errors.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Kept apart from write_png so that no object with a destructor lives in the
// frame that libpng may longjmp back into.
bool encode(const PngApi& api, std::FILE* file, const RgbImage& image, int level) {
    // The null handlers select libpng's own error handling, which ends in a longjmp.
    png_structp writer = api.create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!writer) return false;
    png_infop info = api.create_info_struct(writer);
    // setjmp answers 0 at first and non-zero when a later libpng call fails and jumps back here.
    // writer and info are set before it and not changed afterwards, so both still hold defined
    // values for the clean-up.
    if (!info || setjmp(*api.set_longjmp_fn(writer, std::longjmp, sizeof(std::jmp_buf)))) {
        api.destroy_write_struct(&writer, info ? &info : nullptr);
        return false;
    }
    api.init_io(writer, file);
    api.set_IHDR(writer, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    api.set_compression_level(writer, level);
    // Screens are mostly flat areas, which the "sub" filter alone captures well and fast.
    api.set_filter(writer, 0, PNG_FILTER_SUB);
    api.write_info(writer, info);
    // Rows are packed without padding: at width 1920 a row takes 5760 bytes and row 2 starts at
    // byte 11520. pixels must hold stride * height bytes.
    const size_t stride = static_cast<size_t>(image.width) * 3;
    for (int y = 0; y < image.height; ++y) api.write_row(writer, image.pixels.data() + stride * y);
    api.write_end(writer, nullptr);
    api.destroy_write_struct(&writer, &info);
    return true;
}

// The file's bytes, through the one reader: a FIFO or device is refused at once,
// and a file past kPngFileBytes is never read.
std::string png_file_bytes(const std::string& path) {
    // The specific reasons replace the plain errno text; for a file over the limit the shift turns
    // bytes into MiB, here 64.
    common::FileBytes read = common::read_regular_file(path, kPngFileBytes);
    if (read.error == 0) return std::move(read.bytes);
    std::string reason = std::strerror(read.error);
    if (common::not_regular_file(read.error)) reason = "not a regular file";
    if (read.error == EFBIG) reason = "it holds more than " + std::to_string(kPngFileBytes >> 20) + " MiB";
    throw std::runtime_error("Cannot read image " + path + ": " + reason);
}

}  // namespace

bool png_library_available() { return png().ok; }

void write_png(const std::string& path, const RgbImage& image, int compression_level) {
    const PngApi& api = checked_png();
    // Checked before fopen, because mode "wb" would already have emptied an existing file.
    if (image.width <= 0 || image.height <= 0) throw std::runtime_error("Cannot write an empty image: " + path);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
    bool written = encode(api, file.get(), image, compression_level);
    // Small writes may still sit in the stdio buffer, so a full disk can first show up at this
    // flush.
    if (std::fflush(file.get()) != 0) written = false;
    if (!written) throw std::runtime_error("Cannot write PNG file " + path);
}

RgbImage read_png(const std::string& path) {
    const PngApi& api = checked_png();
    const std::string bytes = png_file_bytes(path);
    // The simplified interface needs a zeroed struct with its version set before the first call.
    png_image header;
    std::memset(&header, 0, sizeof header);
    header.version = PNG_IMAGE_VERSION;
    if (!api.image_begin_read_from_memory(&header, bytes.data(), bytes.size())) {
        std::string reason = header.message;
        api.image_free(&header);
        throw std::runtime_error("Cannot read image " + path + ": " + reason);
    }
    // The first call filled in the file's own format. Overwriting it asks for conversion to RGB
    // and also drives PNG_IMAGE_SIZE, so it must come before the resize: 100 by 50 pixels give
    // 15000 bytes.
    header.format = PNG_FORMAT_RGB;
    RgbImage image;
    image.width = static_cast<int>(header.width);
    image.height = static_cast<int>(header.height);
    image.pixels.resize(PNG_IMAGE_SIZE(header));
    // A row stride of 0 means tightly packed rows, as RgbImage expects. After success libpng has
    // released its own state, so only the failure path calls image_free.
    if (!api.image_finish_read(&header, nullptr, image.pixels.data(), 0, nullptr)) {
        std::string reason = header.message;
        api.image_free(&header);
        throw std::runtime_error("Cannot read image " + path + ": " + reason);
    }
    return image;
}

}  // namespace vantu::desktop
