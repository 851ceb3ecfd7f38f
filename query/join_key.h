// The key of an equality join: the bytes of a field that decide whether the
// row comparison "=" holds, so that two fields compare equal exactly when
// their keys are the same bytes.
//
// A join condition compares one table's column (the inner column, whose
// table is being searched) with the text of the other table's column (the
// outer column): the outer field up to its first zero byte, at most its
// width.  How the inner field is compared with that text depends on its
// type, and so does its key:
//  - char: the field's text (up to its first zero byte) equals the value
//    text byte for byte; the key is that text.  Bytes after the first zero
//    byte take no part.
//  - time, date, bin: the whole width is compared with the value taken to
//    the same width (a shorter value is followed by zero bytes, a longer one
//    is cut).  The value text holds no zero byte, so the field equals it
//    exactly when the field without its trailing zero bytes equals the value
//    cut to the width: that is the inner key, and the probe key is the
//    outer text cut to the inner width.
//
// A key of several columns hashes its parts in order, each with its length,
// so that parts never run into each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/schema.h"

namespace velm {

// The field's bytes up to its first zero byte, at most its width: how a
// field is copied as text for a comparison and into a delivered row.
// REQUIRES: row covers the column.
[[nodiscard]] std::string_view FieldText(const ColumnDef& column, std::span<const std::byte> row);

// The key of the inner column's field of `row`.
// REQUIRES: row covers the column.
[[nodiscard]] std::string_view InnerKeyPart(const ColumnDef& inner, std::span<const std::byte> row);

// The key an inner field must have to equal the outer field of `outerRow`.
// REQUIRES: outerRow covers the outer column.
[[nodiscard]] std::string_view ProbeKeyPart(const ColumnDef& inner, const ColumnDef& outer,
                                            std::span<const std::byte> outerRow);

// The hash of a key made of `parts`, in order.
[[nodiscard]] std::uint32_t KeyHash(std::span<const std::string_view> parts);

}  // namespace velm
