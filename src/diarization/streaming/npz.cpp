/*
 * Loads every .npy entry of a ZIP archive into memory and hands the arrays out as vectors or
 * matrices. NpzReader::open unpacks each entry, parses its header and stores the raw element bytes
 * under the entry's name; a damaged entry fails the whole open, while one that is not .npy is
 * passed over. Conversion to float or double waits for the read methods, which first go through
 * npz_checked. That is also where the data length is compared with the shape, so open can succeed
 * on an array that a later read refuses.
 */
#include "diarization/streaming/npz.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"

namespace qv::diarization {
namespace {

// Fixed by the .npy file format.
constexpr std::array<std::uint8_t, 6> kNpyMagic{0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr std::size_t kNpyPreamble = 10;    // magic, version, header length

// Closes the archive without writing anything back, which suits a file opened for reading.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string npz_zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The message belongs to `error`, so it is copied before zip_error_fini frees it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Strips the suffix repeatedly, so both "mean.npy" and "mean.npy.npy" become "mean". The result is
// a view into the caller's text and lives no longer than it.
std::string_view npz_array_name(std::string_view entry) {
    while (entry.ends_with(".npy")) entry.remove_suffix(4);
    return entry;
}

// Reads until zip_fread reports the end, so the entry's declared size is never relied on. The
// entry handle closes on every return path.
Result<std::vector<std::uint8_t>> npz_read_entry(zip_t* archive, zip_uint64_t index) {
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, index, 0));
    if (!file) return failf("ZIP entry {}: {}", index, zip_strerror(archive));
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 64 * 1024> chunk;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
        if (got < 0) return fail(zip_file_strerror(file.get()));
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

// One dimension of a shape: an unsigned decimal, digits only after an optional '+'.
Result<std::size_t> npz_parse_dim(std::string_view piece) {
    std::string_view digits = piece;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Catches a lone "+" as well as empty text.
    if (digits.empty()) return fail("invalid digit found in string");
    std::size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        // Without these checks a huge dimension would wrap to a small number and pass for a valid
        // shape.
        if (__builtin_mul_overflow(value, std::size_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::size_t>(c - '0'), &value))
            return fail("number too large to fit in target type");
    }
    return value;
}

// Element count the shape describes, as bytes of `element_size`; none on overflow.
std::optional<std::size_t> npz_shape_bytes(const std::vector<std::size_t>& shape, std::size_t element_size) {
    // Starting from the element size makes the product a byte count: {256, 128} of doubles gives 8
    // * 256 * 128 = 262144.
    std::size_t bytes = element_size;
    for (std::size_t d : shape)
        if (__builtin_mul_overflow(bytes, d, &bytes)) return std::nullopt;
    return bytes;
}

// `i` counts elements, not bytes, and is not range-checked here. The value is copied out with
// memcpy because the buffer holds plain bytes, not float or double objects.
template <class T>
T npz_element(const NpyArray& a, std::size_t i) {
    if (a.is_f64) {
        double d;
        std::memcpy(&d, a.data.data() + i * sizeof(double), sizeof(double));
        return static_cast<T>(d);
    }
    float f;
    std::memcpy(&f, a.data.data() + i * sizeof(float), sizeof(float));
    return static_cast<T>(f);
}

}  // namespace

std::string npy_shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// "(256, 128)" splits into "256" and "128" and gives {256, 128}. Two spellings are recognised,
// with one space or none between the colon and the parenthesis.
Result<std::vector<std::size_t>> parse_npy_shape(std::string_view header) {
    auto at = header.find("'shape': (");
    if (at == std::string_view::npos) at = header.find("'shape':(");
    if (at == std::string_view::npos) return failf("No shape in header: {}", header);
    // Cannot miss, since both spellings searched for above contain the parenthesis.
    const auto open = header.find('(', at);
    const auto close = header.find(')', open);
    // A header cut before the closing parenthesis is damaged, not a shape.
    if (close == std::string_view::npos) return failf("Bad shape in header (no closing parenthesis): {}", header);
    const std::string_view inner = header.substr(open + 1, close - open - 1);
    std::vector<std::size_t> shape;
    std::size_t start = 0;
    for (;;) {
        const auto comma = inner.find(',', start);
        const std::string_view piece = trim(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
        // A one-dimensional shape is written "(5,)", which leaves an empty piece after the comma;
        // skipping it gives {5}, and "()" gives an empty shape.
        if (!piece.empty()) {
            auto dim = npz_parse_dim(piece);
            if (!dim) return failf("Bad shape '{}': {}", inner, dim.error().message());
            shape.push_back(*dim);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return shape;
}

Result<NpzReader> NpzReader::open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs started while the file is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("Failed to open {}: {}", path.string(), std::strerror(errno));
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_fdopen(fd, 0, &code));
    // libzip takes over the descriptor only when zip_fdopen succeeds, so on failure it must be
    // closed here; on success, closing it again would be an error.
    if (!archive) {
        ::close(fd);
        return failf("Failed to read ZIP: {}", npz_zip_error_text(code));
    }
    NpzReader reader;
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    // The test for a positive count comes before the cast, which would turn a negative error
    // result into a huge unsigned number.
    for (zip_uint64_t i = 0; entries > 0 && i < static_cast<zip_uint64_t>(entries); ++i) {
        const char* entry_name = zip_get_name(archive.get(), i, 0);
        if (!entry_name) return failf("ZIP entry {}: {}", i, zip_strerror(archive.get()));
        // Copied, because the name returned by libzip belongs to the archive.
        const std::string name(npz_array_name(entry_name));
        auto bytes = npz_read_entry(archive.get(), i);
        if (!bytes) return std::unexpected(bytes.error());
        // The size test must come first: it covers the magic comparison and the reads of bytes 8
        // and 9 below.
        if (bytes->size() < kNpyPreamble || !std::equal(kNpyMagic.begin(), kNpyMagic.end(), bytes->begin())) continue;
        // Low byte first: 0x76 0x00 means 118 header bytes, so the data start at offset 128.
        const std::size_t header_len = (*bytes)[8] | (static_cast<std::size_t>((*bytes)[9]) << 8);
        // Without this the header view and the data copy below would run past the end of the
        // entry.
        if (kNpyPreamble + header_len > bytes->size())
            return failf("Invalid header: '{}' declares {} header bytes but its entry holds {} bytes", name, header_len,
                         bytes->size());
        const std::string_view header(reinterpret_cast<const char*>(bytes->data()) + kNpyPreamble, header_len);
        // Done before parsing, because parse_npy_shape quotes the header in its error texts.
        if (!is_valid_utf8(header)) return failf("Invalid header: invalid UTF-8 in the header of '{}'", name);
        auto shape = parse_npy_shape(header);
        if (!shape) return std::unexpected(shape.error());
        NpyArray array;
        array.shape = std::move(*shape);
        array.is_f64 = header.find("f8") != std::string_view::npos;
        array.element_size = array.is_f64 ? 8 : 4;
        array.data.assign(bytes->begin() + static_cast<std::ptrdiff_t>(kNpyPreamble + header_len), bytes->end());
        // Entries whose names are equal once the suffix is gone share one key, and the later one
        // replaces the earlier.
        reader.arrays_.insert_or_assign(name, std::move(array));
    }
    return reader;
}

namespace {

// The array `name` after the checks every read shares: it exists, has at least `min_dims`
// dimensions, and its data hold every element its shape describes.
Result<const NpyArray*> npz_checked(const NpzReader& reader, std::string_view name, std::size_t min_dims) {
    auto it = reader.arrays().find(name);
    if (it == reader.arrays().end()) return failf("Array '{}' not found in npz", name);
    const NpyArray& a = it->second;
    // This message is for matrix reads; a vector read of an array without dimensions gets the next
    // one.
    if (min_dims >= 2 && a.shape.size() < 2) return failf("'{}' is not 2D (shape: {})", name, npy_shape_text(a.shape));
    if (a.shape.empty()) return failf("'{}' has no dimensions to read as a vector (shape: [])", name);
    auto needed = npz_shape_bytes(a.shape, a.element_size);
    if (!needed) return failf("'{}' has a shape too large to hold: {}", name, npy_shape_text(a.shape));
    // Surplus bytes are accepted and ignored. A {256, 128} array of singles needs 131072 bytes.
    if (a.data.size() < *needed)
        return failf("'{}' holds {} data bytes but its shape {} needs {}", name, a.data.size(), npy_shape_text(a.shape),
                     *needed);
    // Points into the reader's map, so it holds as long as the reader lives and its arrays are not
    // changed.
    return &a;
}

template <class T>
Result<std::vector<T>> npz_read_1d(const NpzReader& reader, std::string_view name) {
    auto a = npz_checked(reader, name, 1);
    if (!a) return std::unexpected(a.error());
    std::vector<T> out((*a)->shape[0]);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = npz_element<T>(**a, i);
    return out;
}

template <class T>
Result<NpzReader::Matrix<T>> npz_read_2d(const NpzReader& reader, std::string_view name) {
    auto a = npz_checked(reader, name, 2);
    if (!a) return std::unexpected(a.error());
    NpzReader::Matrix<T> m{.rows = (*a)->shape[0], .cols = (*a)->shape[1], .values = {}};
    m.values.resize(m.rows * m.cols);
    // One flat index serves both sides because source and result are both row-major. With more
    // than two dimensions this takes the first rows * cols elements.
    for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = npz_element<T>(**a, i);
    return m;
}

}  // namespace

// The requested type need not match the stored one: npz_element reads by the array's own width and
// then casts. Singles read as doubles gain no precision, and doubles read as singles are rounded.
Result<std::vector<double>> NpzReader::read_f64_1d(std::string_view name) const { return npz_read_1d<double>(*this, name); }
Result<std::vector<float>> NpzReader::read_f32_1d(std::string_view name) const { return npz_read_1d<float>(*this, name); }
Result<NpzReader::Matrix<float>> NpzReader::read_f32_2d(std::string_view name) const {
    return npz_read_2d<float>(*this, name);
}
Result<NpzReader::Matrix<double>> NpzReader::read_f64_2d(std::string_view name) const {
    return npz_read_2d<double>(*this, name);
}

}  // namespace qv::diarization
