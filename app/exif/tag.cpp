/*
 * Gives 16-bit tag numbers their names, with one table for each kind of directory, because the
 * same number can mean different tags: 0x0001 is GPSLatitudeRef in the GPS table but
 * InteroperabilityIndex in the interoperability table. Four constant arrays of id/name pairs are
 * each turned into a hash map by build. The maps are held as function-local statics in table,
 * which LookupField and FieldTableSize both call to pick a map by FieldTable. After they are built
 * the maps are only read, so lookups share no mutable state.
 */
#include "app/exif/tag.h"

#include <unordered_map>
#include <utility>

namespace exif {
namespace {

// One row of a source array; name points at a string literal, which build copies into the map as a
// FieldName.
struct Field {
  uint16_t id;
  const char* name;
};

// IFD0 and the Exif directory.
constexpr Field kExifFields[] = {
    // TIFF
    {0x0100, "ImageWidth"},
    {0x0101, "ImageLength"},
    {0x0102, "BitsPerSample"},
    {0x0103, "Compression"},
    {0x0106, "PhotometricInterpretation"},
    {0x0112, "Orientation"},
    {0x0115, "SamplesPerPixel"},
    {0x011C, "PlanarConfiguration"},
    {0x0212, "YCbCrSubSampling"},
    {0x0213, "YCbCrPositioning"},
    {0x011A, "XResolution"},
    {0x011B, "YResolution"},
    {0x0128, "ResolutionUnit"},
    {0x0132, "DateTime"},
    {0x010E, "ImageDescription"},
    {0x010F, "Make"},
    {0x0110, "Model"},
    {0x0131, "Software"},
    {0x013B, "Artist"},
    {0x8298, "Copyright"},
    // Pointers to the sub-directories
    {0x8769, "ExifIFDPointer"},
    {0x8825, "GPSInfoIFDPointer"},
    {0xA005, "InteroperabilityIFDPointer"},
    // Exif: version and colour space
    {0x9000, "ExifVersion"},
    {0xA000, "FlashpixVersion"},
    {0xA001, "ColorSpace"},
    // image configuration
    {0x9101, "ComponentsConfiguration"},
    {0x9102, "CompressedBitsPerPixel"},
    {0xA002, "PixelXDimension"},
    {0xA003, "PixelYDimension"},
    // user information
    {0x927C, "MakerNote"},
    {0x9286, "UserComment"},
    // related file
    {0xA004, "RelatedSoundFile"},
    // date and time
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9290, "SubSecTime"},
    {0x9291, "SubSecTimeOriginal"},
    {0x9292, "SubSecTimeDigitized"},
    {0xA420, "ImageUniqueID"},
    // picture-taking conditions
    {0x829A, "ExposureTime"},
    {0x829D, "FNumber"},
    {0x8822, "ExposureProgram"},
    {0x8824, "SpectralSensitivity"},
    {0x8827, "ISOSpeedRatings"},
    {0x8828, "OECF"},
    {0x9201, "ShutterSpeedValue"},
    {0x9202, "ApertureValue"},
    {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"},
    {0x9205, "MaxApertureValue"},
    {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"},
    {0x9208, "LightSource"},
    {0x9209, "Flash"},
    {0x920A, "FocalLength"},
    {0x9214, "SubjectArea"},
    {0xA20B, "FlashEnergy"},
    {0xA20C, "SpatialFrequencyResponse"},
    {0xA20E, "FocalPlaneXResolution"},
    {0xA20F, "FocalPlaneYResolution"},
    {0xA210, "FocalPlaneResolutionUnit"},
    {0xA214, "SubjectLocation"},
    {0xA215, "ExposureIndex"},
    {0xA217, "SensingMethod"},
    {0xA300, "FileSource"},
    {0xA301, "SceneType"},
    {0xA302, "CFAPattern"},
    {0xA401, "CustomRendered"},
    {0xA402, "ExposureMode"},
    {0xA403, "WhiteBalance"},
    {0xA404, "DigitalZoomRatio"},
    {0xA405, "FocalLengthIn35mmFilm"},
    {0xA406, "SceneCaptureType"},
    {0xA407, "GainControl"},
    {0xA408, "Contrast"},
    {0xA409, "Saturation"},
    {0xA40A, "Sharpness"},
    {0xA40B, "DeviceSettingDescription"},
    {0xA40C, "SubjectDistanceRange"},
    {0xA433, "LensMake"},
    {0xA434, "LensModel"},
    // Windows XP
    {0x9C9B, "XPTitle"},
    {0x9C9C, "XPComment"},
    {0x9C9D, "XPAuthor"},
    {0x9C9E, "XPKeywords"},
    {0x9C9F, "XPSubject"},
};

// GPS ids are small sequential numbers that also occur in other tables, so they must be kept apart
// from the main table. For example, a lookup of 0x0002 here gives GPSLatitude, while the main
// table has no 0x0002 and gives none.
constexpr Field kGpsFields[] = {
    {0x0000, "GPSVersionID"},       {0x0001, "GPSLatitudeRef"},
    {0x0002, "GPSLatitude"},        {0x0003, "GPSLongitudeRef"},
    {0x0004, "GPSLongitude"},       {0x0005, "GPSAltitudeRef"},
    {0x0006, "GPSAltitude"},        {0x0007, "GPSTimeStamp"},
    {0x0008, "GPSSatelites"},       {0x0009, "GPSStatus"},
    {0x000A, "GPSMeasureMode"},     {0x000B, "GPSDOP"},
    {0x000C, "GPSSpeedRef"},        {0x000D, "GPSSpeed"},
    {0x000E, "GPSTrackRef"},        {0x000F, "GPSTrack"},
    {0x0010, "GPSImgDirectionRef"}, {0x0011, "GPSImgDirection"},
    {0x0012, "GPSMapDatum"},        {0x0013, "GPSDestLatitudeRef"},
    {0x0014, "GPSDestLatitude"},    {0x0015, "GPSDestLongitudeRef"},
    {0x0016, "GPSDestLongitude"},   {0x0017, "GPSDestBearingRef"},
    {0x0018, "GPSDestBearing"},     {0x0019, "GPSDestDistanceRef"},
    {0x001A, "GPSDestDistance"},    {0x001B, "GPSProcessingMethod"},
    {0x001C, "GPSAreaInformation"}, {0x001D, "GPSDateStamp"},
    {0x001E, "GPSDifferential"},
};

constexpr Field kInteropFields[] = {
    {0x0001, "InteroperabilityIndex"},
};

// Only the two thumbnail tags of IFD1 are named here, so any other IFD1 tag number looks up as
// none.
constexpr Field kThumbnailFields[] = {
    {0x0201, "ThumbJPEGInterchangeFormat"},
    {0x0202, "ThumbJPEGInterchangeFormatLength"},
};

using Table = std::unordered_map<uint16_t, FieldName>;

// N is deduced from the array's length, so each call passes the array itself and no count.
template <size_t N>
Table build(const Field (&fields)[N]) {
  Table table;
  // emplace does not overwrite an existing entry: if an id appeared twice, its first name would
  // win and the map would count it once.
  for (const Field& field : fields) table.emplace(field.id, field.name);
  return table;
}

const Table& table(FieldTable which) {
  // Built once, on first use (thread-safe initialisation), and only read afterwards.
  static const Table kMain = build(kExifFields);
  // All four maps are built on the first call, whichever table it asks for, because control passes
  // each declaration before the switch.
  static const Table kGps = build(kGpsFields);
  static const Table kInterop = build(kInteropFields);
  static const Table kThumbnail = build(kThumbnailFields);
  switch (which) {
    case FieldTable::kMain:
      return kMain;
    case FieldTable::kGps:
      return kGps;
    case FieldTable::kInterop:
      return kInterop;
    case FieldTable::kThumbnail:
      // kThumbnail falls through to the final return, and so does any value outside the four
      // enumerators.
      break;
  }
  return kThumbnail;
}

}  // namespace

// Returns a copy of the stored name. An id the chosen table lacks gives std::nullopt rather than
// an error.
std::optional<FieldName> LookupField(FieldTable which, uint16_t id) {
  const Table& fields = table(which);
  auto it = fields.find(id);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// Counts distinct ids in the built map, not rows in the source array.
size_t FieldTableSize(FieldTable which) { return table(which).size(); }

}  // namespace exif
