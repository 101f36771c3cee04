// Reader of NumPy .npz archives, as far as the PLDA files need: a zip archive whose entries are
// .npy arrays of little-endian doubles or singles, in row-major order.
//
// An .npy entry (version 1 layout; the version bytes are not checked):
//   bytes 0-5   0x93 'N' 'U' 'M' 'P' 'Y'
//   bytes 6-7   version
//   bytes 8-9   header length H, little-endian u16
//   bytes 10..  H bytes of header text, a Python dict such as
//               {'descr': '<f8', 'fortran_order': False, 'shape': (256, 128), }
//   then        the element data, to the end of the entry
// Only the shape and whether "f8" occurs anywhere in the header are read; entries that are not
// .npy (under 10 bytes or without the magic) are skipped.
//
// The whole archive is read by open() and the file closed before it returns; a reader is a
// plain value, safe to share for reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::diarization {

struct NpyArray {
    std::vector<std::size_t> shape;    // as written; may be empty
    std::vector<std::uint8_t> data;    // every byte after the header
    std::size_t element_size = 4;      // 8 or 4
    bool is_f64 = false;
};

// The shape of an .npy header text: "(256, 128)" gives {256, 128}, "()" gives {}. Fails with
// "No shape in header: {header}" or "Bad shape '{text between the parentheses}': {reason}".
Result<std::vector<std::size_t>> parse_npy_shape(std::string_view header);

// "[256, 128]": a shape as error texts print it.
std::string npy_shape_text(const std::vector<std::size_t>& shape);

class NpzReader {
public:
    // Fails with "Failed to open {path}: {reason}", "Failed to read ZIP: {reason}",
    // "ZIP entry {index}: {reason}", "Invalid header: {reason}" or a shape error; a header that
    // runs past the end of its entry is refused too.
    static Result<NpzReader> open(const std::filesystem::path& path);

    // The first shape[0] elements of `name` (later dimensions ignored), widened or rounded to
    // the asked type. Fails with "Array '{name}' not found in npz", or when the array has no
    // dimensions or fewer data bytes than its shape needs.
    Result<std::vector<double>> read_f64_1d(std::string_view name) const;
    Result<std::vector<float>> read_f32_1d(std::string_view name) const;

    // A matrix stored row-major: rows = shape[0], columns = shape[1]. Fails like the vector
    // reads, and with "'{name}' is not 2D (shape: [..])" for fewer than two dimensions.
    template <class T>
    struct Matrix {
        std::size_t rows = 0;
        std::size_t cols = 0;
        std::vector<T> values;    // rows * cols, element (r, c) at r * cols + c
    };
    Result<Matrix<float>> read_f32_2d(std::string_view name) const;
    Result<Matrix<double>> read_f64_2d(std::string_view name) const;

    const std::map<std::string, NpyArray, std::less<>>& arrays() const { return arrays_; }

private:
    std::map<std::string, NpyArray, std::less<>> arrays_;
};

}  // namespace qv::diarization
