/* Scaled JPEG decode and re-encode engine.
 *
 * Turns a JPEG file into a smaller or equal-sized baseline JPEG quickly: the JPEG library decodes
 * at up to 1/8 scale in the DCT domain, a nearest-neighbour pass finishes the reduction in place,
 * and the result is re-encoded into a file or into a growing memory buffer.
 *
 * One opaque handle owns every resource of one conversion (input stream, decompressor,
 * compressor, pixel buffer, output stream). Use order: open, optional size query, decode size,
 * quality, output selection, one encode, close. epeg_close is safe after any outcome.
 *
 * Thread safety: a handle is used by one thread at a time; different handles are independent
 * (the engine has no global state). JPEG library warnings go to standard error.
 */
#ifndef PELVO_EPEG_H
#define PELVO_EPEG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _Epeg_Image Epeg_Image;

/* Status codes of epeg_encode. */
enum {
  EPEG_OK = 0,             /* the JPEG was written to the file or the caller's buffer */
  EPEG_ENCODE_FAILED = 2,  /* output not creatable, memory exhausted, or fatal error encoding */
  EPEG_DECODE_NOT_RUN = 3, /* already encoded once, memory exhausted, or no progress reading */
  EPEG_DECODE_FATAL = 4,   /* fatal library error in the compressed data */
  EPEG_TOO_LARGE = 5       /* the decode would buffer the whole source, which is over the limit
                            * set with epeg_buffered_pixel_limit_set; nothing was decoded */
};

/* Opens path ("rb") and reads the JPEG header. Returns null when the file cannot be opened, is
 * not a JPEG the library accepts, has a zero width or height, or memory runs out; nothing stays
 * open then. The handle keeps its own copy of path. */
Epeg_Image *epeg_file_open(const char *path);

/* The same, reading the JPEG from f at its current position. The handle never closes f: the
 * caller keeps it open until epeg_close. */
Epeg_Image *epeg_stream_open(FILE *f);

/* Source width and height; a null address is skipped. */
void epeg_size_get(Epeg_Image *im, int *w, int *h);

/* Target size, each side limited to 1..source side. Ignored once pixels have been decoded. */
void epeg_decode_size_set(Epeg_Image *im, int w, int h);

/* JPEG quality, limited to 0..100 (default 75). At 90 and above chroma is not subsampled. */
void epeg_quality_set(Epeg_Image *im, int quality);

/* Largest source, in pixels, that a decode holding every coefficient of the source may take: a
 * multi-scan file (progressive, or sequential with one scan per component) that the DC-only 1/8
 * decode does not serve. Other decodes keep a few rows of the target scale, whatever the source
 * size. 0 (the default) sets no limit. */
void epeg_buffered_pixel_limit_set(Epeg_Image *im, long long pixels);

/* Selects file output to a copy of path (replacing any earlier one); null selects none. */
void epeg_file_output_set(Epeg_Image *im, const char *path);

/* Selects memory output. On encode *data is set to null and *size to 0, then *data grows with
 * realloc as the encoder writes. After a successful encode *data holds exactly *size bytes of
 * JPEG and belongs to the caller (release with free, also after a failed encode, where it may
 * hold a partial stream that must not be used). *size never exceeds the block *data points to.
 * Both addresses must stay valid until epeg_encode returns. */
void epeg_memory_output_set(Epeg_Image *im, unsigned char **data, int *size);

/* Decodes, scales and encodes; returns one of the status codes above. A handle is encoded at
 * most once: a second call returns EPEG_DECODE_NOT_RUN. */
int epeg_encode(Epeg_Image *im);

/* Releases the handle and everything it holds (not the caller's memory output). Null is
 * ignored. */
void epeg_close(Epeg_Image *im);

#ifdef __cplusplus
}
#endif

#endif /* PELVO_EPEG_H */
