/* Scaled JPEG decode and re-encode engine; see Epeg.h for the contract. */
#include "app/epeg/Epeg.h"
#include "app/epeg/epeg_progressive_dc.h"

#include <limits.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>

/* The library objects are created with this interface version. */
_Static_assert(JPEG_LIB_VERSION == 62, "the engine is written for the version-62 JPEG API");

/* Memory output is staged here and appended to the caller's buffer in steps of this size. */
#define EPEG_STAGING_SIZE 65536

typedef enum { EPEG_GRAY, EPEG_RGB, EPEG_CMYK } Epeg_Colorspace;

/* First in the handle, so the library's pointer to its error manager also leads to the context
 * that _epeg_fatal_error_handler resumes. */
struct epeg_error_mgr {
  struct jpeg_error_mgr pub;
  jmp_buf setjmp_buffer;
};

/* Destination of one encode in memory-output mode. */
struct epeg_destination_mgr {
  struct jpeg_destination_mgr pub;
  Epeg_Image *im;
  JOCTET *buf; /* staging buffer of EPEG_STAGING_SIZE bytes */
};

struct _Epeg_Image {
  struct epeg_error_mgr jerr;
  unsigned char *pixels; /* output_height rows of output_width * output_components bytes */
  unsigned char **lines; /* one pointer per decoded row */
  unsigned int scaled : 1;
  unsigned int encode_started : 1; /* a handle is encoded at most once */
  unsigned int owns_input : 1;     /* in.f was opened here, not by epeg_stream_open's caller */
  Epeg_Colorspace color_space;
  long long buffered_pixel_limit; /* 0: none */

  struct {
    char *file;
    int w, h;
    FILE *f;
    struct jpeg_decompress_struct jinfo;
  } in;

  struct {
    char *file;
    unsigned char **mem_data;
    int *mem_size;
    int w, h;
    FILE *f;
    struct jpeg_compress_struct jinfo;
    struct epeg_destination_mgr *mem_dest; /* kept here so every exit path can release it */
    int quality;
  } out;
};

/* Error exit of every library object of a handle: abandon the library call and resume in the
 * engine step that made it. No message is kept: statuses carry none. */
static void _epeg_fatal_error_handler(j_common_ptr cinfo) {
  struct epeg_error_mgr *err = (struct epeg_error_mgr *)cinfo->err;
  longjmp(err->setjmp_buffer, 1);
}

/* Standard error manager (warnings to standard error) with the error exit replaced. */
static struct jpeg_error_mgr *_epeg_error_mgr_install(Epeg_Image *im) {
  struct jpeg_error_mgr *err = jpeg_std_error(&im->jerr.pub);
  err->error_exit = _epeg_fatal_error_handler;
  return err;
}

static _Noreturn void _epeg_fail(j_common_ptr cinfo, int code) {
  cinfo->err->msg_code = code;
  (*cinfo->err->error_exit)(cinfo);
  abort(); /* the error exit never returns */
}

/* Returns 0 on success. On failure the caller closes the handle, which releases whatever the
 * library had set up before the error. */
static int _epeg_open_header(Epeg_Image *im) {
  im->in.jinfo.err = _epeg_error_mgr_install(im);
  if (setjmp(im->jerr.setjmp_buffer)) return -1;

  jpeg_CreateDecompress(&im->in.jinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
  jpeg_stdio_src(&im->in.jinfo, im->in.f);
  jpeg_read_header(&im->in.jinfo, TRUE);

  if (im->in.jinfo.image_width < 1 || im->in.jinfo.image_height < 1 ||
      im->in.jinfo.image_width > INT_MAX || im->in.jinfo.image_height > INT_MAX)
    return -1;
  im->in.w = (int)im->in.jinfo.image_width;
  im->in.h = (int)im->in.jinfo.image_height;
  im->out.w = im->in.w;
  im->out.h = im->in.h;

  switch (im->in.jinfo.out_color_space) {
    case JCS_GRAYSCALE:
      im->color_space = EPEG_GRAY;
      break;
    case JCS_CMYK: /* proposed for CMYK and YCCK images */
      im->color_space = EPEG_CMYK;
      break;
    default:
      im->color_space = EPEG_RGB;
      break;
  }
  return 0;
}

/* Reads the header from im->in.f; closes the handle on failure. */
static Epeg_Image *_epeg_open_input(Epeg_Image *im) {
  im->out.quality = 75;
  if (_epeg_open_header(im) != 0) {
    epeg_close(im);
    return NULL;
  }
  return im;
}

Epeg_Image *epeg_file_open(const char *path) {
  if (!path) return NULL;
  Epeg_Image *im = calloc(1, sizeof(Epeg_Image));
  if (!im) return NULL;
  im->in.file = strdup(path);
  if (!im->in.file) {
    free(im);
    return NULL;
  }
  im->owns_input = 1;
  im->in.f = fopen(im->in.file, "rb");
  if (!im->in.f) {
    epeg_close(im);
    return NULL;
  }
  return _epeg_open_input(im);
}

Epeg_Image *epeg_stream_open(FILE *f) {
  if (!f) return NULL;
  Epeg_Image *im = calloc(1, sizeof(Epeg_Image));
  if (!im) return NULL;
  im->in.f = f;
  return _epeg_open_input(im);
}

/* Closes the input stream if the handle opened it, and forgets it either way. */
static void _epeg_release_input(Epeg_Image *im) {
  if (im->in.f && im->owns_input) fclose(im->in.f);
  im->in.f = NULL;
}

void epeg_size_get(Epeg_Image *im, int *w, int *h) {
  if (w) *w = im->in.w;
  if (h) *h = im->in.h;
}

static int _epeg_clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

void epeg_decode_size_set(Epeg_Image *im, int w, int h) {
  if (im->pixels) return;
  im->out.w = _epeg_clamp(w, 1, im->in.w);
  im->out.h = _epeg_clamp(h, 1, im->in.h);
}

void epeg_quality_set(Epeg_Image *im, int quality) {
  im->out.quality = _epeg_clamp(quality, 0, 100);
}

void epeg_buffered_pixel_limit_set(Epeg_Image *im, long long pixels) {
  im->buffered_pixel_limit = pixels > 0 ? pixels : 0;
}

void epeg_file_output_set(Epeg_Image *im, const char *path) {
  free(im->out.file);
  im->out.file = NULL;
  if (!path) return;
  /* File output supersedes memory output; a failed copy thus leaves no output selected, and the
   * encode fails instead of writing somewhere else. */
  im->out.mem_data = NULL;
  im->out.mem_size = NULL;
  im->out.file = strdup(path);
}

void epeg_memory_output_set(Epeg_Image *im, unsigned char **data, int *size) {
  im->out.mem_data = data;
  im->out.mem_size = size;
  free(im->out.file);
  im->out.file = NULL;
}

enum { DECODE_DONE, DECODE_NOT_RUN, DECODE_FATAL, DECODE_TOO_LARGE };

/* Pixels and row table for rows of width * components samples; 0, or -1 when memory runs out
 * (nothing is kept then). */
static int _epeg_alloc_pixels(Epeg_Image *im, JDIMENSION width, int components, JDIMENSION height) {
  size_t stride = (size_t)width * (size_t)components;
  if (components != 0 && stride / (size_t)components != width) return -1;
  if (height != 0 && SIZE_MAX / height < stride) return -1;
  im->pixels = malloc(stride * height);
  im->lines = malloc(sizeof(unsigned char *) * height);
  if (!im->pixels || !im->lines) {
    free(im->pixels);
    free(im->lines);
    im->pixels = NULL;
    im->lines = NULL;
    return -1;
  }
  for (JDIMENSION y = 0; y < height; y++) im->lines[y] = im->pixels + y * stride;
  return 0;
}

/* A progressive file at 1/8 scale needs only its DC scans: decode those straight to the target
 * size, instead of letting the library buffer every coefficient of the image. */
static int _epeg_decode_dc(Epeg_Image *im) {
  struct jpeg_decompress_struct *ji = &im->in.jinfo;
  if (_epeg_alloc_pixels(im, (JDIMENSION)im->out.w, ji->output_components, (JDIMENSION)im->out.h) !=
      0)
    return DECODE_NOT_RUN;
  if (_epeg_progressive_dc_decode(ji, im->lines, im->out.w, im->out.h) != 0) return DECODE_NOT_RUN;
  im->scaled = 1; /* already at the target size */
  return DECODE_DONE;
}

static int _epeg_decode(Epeg_Image *im) {
  if (im->pixels) return DECODE_NOT_RUN;

  int sw = im->in.w / im->out.w, sh = im->in.h / im->out.h;
  int s = _epeg_clamp(sw < sh ? sw : sh, 1, 8);

  struct jpeg_decompress_struct *ji = &im->in.jinfo;
  ji->scale_num = 1;
  ji->scale_denom = (unsigned int)s;
  ji->do_fancy_upsampling = FALSE;
  ji->do_block_smoothing = FALSE;
  ji->dct_method = JDCT_IFAST;
  switch (im->color_space) {
    case EPEG_GRAY:
      ji->out_color_space = JCS_GRAYSCALE;
      break;
    case EPEG_CMYK:
      ji->out_color_space = JCS_CMYK;
      break;
    case EPEG_RGB:
      ji->out_color_space = JCS_RGB;
      break;
  }

  ji->err = _epeg_error_mgr_install(im);
  if (setjmp(im->jerr.setjmp_buffer)) return DECODE_FATAL;

  jpeg_calc_output_dimensions(ji);
  /* The in-place pass needs at least the target size; the library rounds up, so this holds
   * unless a library chooses a smaller reduction than asked for. */
  if (ji->output_width < (JDIMENSION)im->out.w || ji->output_height < (JDIMENSION)im->out.h)
    return DECODE_NOT_RUN;

  if (ji->scale_denom == 8 && _epeg_progressive_dc_supported(ji)) return _epeg_decode_dc(im);
  /* Any other multi-scan file makes the library keep every coefficient of the source, memory that
   * grows with the picture whatever the scale. */
  if (im->buffered_pixel_limit > 0 && jpeg_has_multiple_scans(ji) &&
      (long long)im->in.w * im->in.h > im->buffered_pixel_limit)
    return DECODE_TOO_LARGE;

  if (_epeg_alloc_pixels(im, ji->output_width, ji->output_components, ji->output_height) != 0)
    return DECODE_NOT_RUN;
  /* The output size is fixed once decompression starts; it was computed above already. */
  jpeg_start_decompress(ji);

  /* A source that stops delivering data without an error would otherwise loop forever. */
  JDIMENSION last_scanline = UINT_MAX;
  while (ji->output_scanline < ji->output_height) {
    if (ji->output_scanline == last_scanline) {
      jpeg_abort_decompress(ji);
      return DECODE_NOT_RUN;
    }
    last_scanline = ji->output_scanline;
    JDIMENSION rows = (JDIMENSION)ji->rec_outbuf_height;
    if (rows > ji->output_height - ji->output_scanline)
      rows = ji->output_height - ji->output_scanline;
    jpeg_read_scanlines(ji, &im->lines[ji->output_scanline], rows);
  }
  jpeg_finish_decompress(ji);
  return DECODE_DONE;
}

/* Nearest-neighbour reduction of the decoded rows to the target size, in place: every source
 * row and column is at or after its destination, so nothing is read after being overwritten. */
static void _epeg_scale(Epeg_Image *im) {
  if ((im->out.w == im->in.w && im->out.h == im->in.h) || im->scaled) return;
  im->scaled = 1;

  const struct jpeg_decompress_struct *ji = &im->in.jinfo;
  const uint64_t ow = ji->output_width, oh = ji->output_height;
  const size_t comps = (size_t)ji->output_components;
  const uint64_t tw = (uint64_t)im->out.w, th = (uint64_t)im->out.h;
  for (uint64_t y = 0; y < th; y++) {
    const unsigned char *src_row = im->lines[(size_t)(y * oh / th)];
    unsigned char *dst = im->lines[(size_t)y];
    for (uint64_t x = 0; x < tw; x++) {
      const unsigned char *src = src_row + (size_t)(x * ow / tw) * comps;
      memmove(dst + (size_t)x * comps, src, comps);
    }
  }
}

/* Memory destination: staged bytes are appended to the caller's buffer. A failed growth ends
 * the encode through the error exit, leaving the caller's buffer and length consistent. */
static void _epeg_mem_append(j_compress_ptr cinfo, size_t n) {
  struct epeg_destination_mgr *dest = (struct epeg_destination_mgr *)cinfo->dest;
  Epeg_Image *im = dest->im;
  size_t len = (size_t)*im->out.mem_size;
  if (n == 0) return;
  if (n > (size_t)INT_MAX - len) _epeg_fail((j_common_ptr)cinfo, JERR_OUT_OF_MEMORY);
  unsigned char *grown = realloc(*im->out.mem_data, len + n);
  if (!grown) _epeg_fail((j_common_ptr)cinfo, JERR_OUT_OF_MEMORY);
  *im->out.mem_data = grown;
  memcpy(grown + len, dest->buf, n);
  *im->out.mem_size = (int)(len + n);
}

static void _epeg_mem_init(j_compress_ptr cinfo) {
  struct epeg_destination_mgr *dest = (struct epeg_destination_mgr *)cinfo->dest;
  dest->pub.next_output_byte = dest->buf;
  dest->pub.free_in_buffer = EPEG_STAGING_SIZE;
}

static boolean _epeg_mem_empty(j_compress_ptr cinfo) {
  struct epeg_destination_mgr *dest = (struct epeg_destination_mgr *)cinfo->dest;
  _epeg_mem_append(cinfo, EPEG_STAGING_SIZE);
  dest->pub.next_output_byte = dest->buf;
  dest->pub.free_in_buffer = EPEG_STAGING_SIZE;
  return TRUE;
}

static void _epeg_mem_term(j_compress_ptr cinfo) {
  struct epeg_destination_mgr *dest = (struct epeg_destination_mgr *)cinfo->dest;
  _epeg_mem_append(cinfo, EPEG_STAGING_SIZE - dest->pub.free_in_buffer);
}

/* Releases what one encode set up, on success and failure alike. */
static void _epeg_encode_cleanup(Epeg_Image *im) {
  jpeg_destroy_decompress(&im->in.jinfo);
  _epeg_release_input(im);
  if (im->out.mem_dest) {
    free(im->out.mem_dest->buf);
    free(im->out.mem_dest);
    im->out.mem_dest = NULL;
    im->out.jinfo.dest = NULL;
  }
  jpeg_destroy_compress(&im->out.jinfo);
  if (im->out.f) fclose(im->out.f);
  im->out.f = NULL;
}

static int _epeg_encode(Epeg_Image *im) {
  int memory_output = im->out.file == NULL;
  if (memory_output && (!im->out.mem_data || !im->out.mem_size)) return -1; /* no output */
  if (!memory_output) {
    im->out.f = fopen(im->out.file, "wb");
    if (!im->out.f) return -1;
  }

  struct jpeg_compress_struct *jo = &im->out.jinfo;
  jo->err = _epeg_error_mgr_install(im);
  if (setjmp(im->jerr.setjmp_buffer)) {
    _epeg_encode_cleanup(im);
    return -1;
  }

  jpeg_CreateCompress(jo, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
  if (memory_output) {
    *im->out.mem_data = NULL;
    *im->out.mem_size = 0;
    im->out.mem_dest = calloc(1, sizeof(struct epeg_destination_mgr));
    if (im->out.mem_dest) im->out.mem_dest->buf = malloc(EPEG_STAGING_SIZE);
    if (!im->out.mem_dest || !im->out.mem_dest->buf) {
      _epeg_encode_cleanup(im);
      return -1;
    }
    im->out.mem_dest->im = im;
    im->out.mem_dest->pub.init_destination = _epeg_mem_init;
    im->out.mem_dest->pub.empty_output_buffer = _epeg_mem_empty;
    im->out.mem_dest->pub.term_destination = _epeg_mem_term;
    jo->dest = &im->out.mem_dest->pub;
  } else {
    jpeg_stdio_dest(jo, im->out.f);
  }

  jo->image_width = (JDIMENSION)im->out.w;
  jo->image_height = (JDIMENSION)im->out.h;
  jo->input_components = im->in.jinfo.output_components;
  jo->in_color_space = im->in.jinfo.out_color_space;
  jpeg_set_defaults(jo);
  jpeg_set_quality(jo, im->out.quality, TRUE);
  if (im->out.quality >= 90) {
    /* High quality: keep full chroma resolution. */
    for (int i = 0; i < 3 && i < jo->num_components; i++) {
      jo->comp_info[i].h_samp_factor = 1;
      jo->comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(jo, TRUE);
  while (jo->next_scanline < jo->image_height)
    jpeg_write_scanlines(jo, &im->lines[jo->next_scanline], 1);
  jpeg_finish_compress(jo);

  _epeg_encode_cleanup(im);
  return 0;
}

int epeg_encode(Epeg_Image *im) {
  /* A failed first attempt may have left the library objects half-used or destroyed. */
  if (im->encode_started) return EPEG_DECODE_NOT_RUN;
  im->encode_started = 1;
  switch (_epeg_decode(im)) {
    case DECODE_NOT_RUN:
      return EPEG_DECODE_NOT_RUN;
    case DECODE_FATAL:
      return EPEG_DECODE_FATAL;
    case DECODE_TOO_LARGE:
      return EPEG_TOO_LARGE;
    default:
      break;
  }
  _epeg_scale(im);
  if (_epeg_encode(im) != 0) return EPEG_ENCODE_FAILED;
  return EPEG_OK;
}

void epeg_close(Epeg_Image *im) {
  if (!im) return;
  free(im->pixels);
  free(im->lines);
  free(im->in.file);
  /* Destroying a library object that was never created, or already destroyed, is a no-op. */
  jpeg_destroy_decompress(&im->in.jinfo);
  _epeg_release_input(im);
  free(im->out.file);
  if (im->out.mem_dest) {
    free(im->out.mem_dest->buf);
    free(im->out.mem_dest);
  }
  jpeg_destroy_compress(&im->out.jinfo);
  if (im->out.f) fclose(im->out.f);
  free(im);
}
