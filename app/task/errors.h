#pragma once

#include <cstdint>

#include "platform/errors.h"

// The task subsystem's own failures. Their texts reach the front end (a FAILED progress event, a
// call status), so they are exact; callers recognise them by identity, never by text.
namespace task {

extern const Error& ErrorNotCompressed;       // Restore of a record that is not compressed
extern const Error& ErrorNoBackup;            // restoring without a backup
extern const Error& ErrorFormatNotSupported;  // source or output format that cannot be made
extern const Error& ErrorAlreadyCompressed;
extern const Error& ErrorNoQualityFound;  // PNG/GIF with target dimensions, still too large
extern const Error& ErrorTargetSizeRequired;
extern const Error& ErrorTargetSizePredictSearchNotFound;
extern const Error& ErrorTargetSizeBinarySearchNotFound;
extern const Error& ErrorCompressLarger;      // the result is not smaller than the original
extern const Error& ErrorCompressFileFailed;  // the result is missing after a compression
// The output path is another registered image's original or result: nothing was written.
extern const Error& ErrorOutputTaken;
// A worker failed in a way nobody foresaw; the original is untouched.
extern const Error& ErrorCompressInternal;
// The file changed (the user saved, replaced, appended to or deleted it) after the work on it
// began: nothing was changed at its path.
extern const Error& ErrorFileChanged;
// The output folder lies inside the cache folder, which is the service's own: nothing was written.
extern const Error& ErrorOutputInCache;
// The record was removed before its compression began: nothing was done.
extern const Error& ErrorRemoved;
// The compression itself may also end in the limits of app/img (picture_limits.h,
// compress.h), which reach the front end the same way: IMAGE_TOO_LARGE,
// TARGET_DIMENSIONS_TOO_LARGE, ENCODER_TIME_LIMIT and ENCODER_MEMORY_LIMIT.

// A new error whose text is err's text, a comma and size ("%s,%d"); not equal to err.
Error ErrorWithSize(const Error& err, int64_t size);

}  // namespace task
