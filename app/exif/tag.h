#pragma once
// Names under which the EXIF reader loads tags, and the tables that map tag numbers to them.
#include <cstdint>
#include <optional>
#include <string>

namespace exif {

using FieldName = std::string;

// Pointers to the sub-directories, in IFD0.
inline const FieldName kExifIFDPointer = "ExifIFDPointer";
inline const FieldName kGPSInfoIFDPointer = "GPSInfoIFDPointer";
inline const FieldName kInteroperabilityIFDPointer = "InteroperabilityIFDPointer";
// The only tag of the Interoperability directory.
inline const FieldName kInteroperabilityIndex = "InteroperabilityIndex";
// The JPEG thumbnail in IFD1: its offset in the TIFF data and its length.
inline const FieldName kThumbJPEGInterchangeFormat = "ThumbJPEGInterchangeFormat";
inline const FieldName kThumbJPEGInterchangeFormatLength = "ThumbJPEGInterchangeFormatLength";

// The tables: main (IFD0 and the Exif directory), GPS, Interoperability and thumbnail (IFD1).
enum class FieldTable { kMain, kGps, kInterop, kThumbnail };

// The name a table gives a tag number, or none. The tables are immutable and built before first
// use, so lookups are safe from any thread.
std::optional<FieldName> LookupField(FieldTable table, uint16_t id);
// Number of entries in a table.
size_t FieldTableSize(FieldTable table);

}  // namespace exif
