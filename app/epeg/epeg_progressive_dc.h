/* One-eighth-scale decode of progressive JPEGs from their DC coefficients alone.
 *
 * At 1/8 scale every 8 x 8 block becomes one sample, its mean, which is the block's DC
 * coefficient. A progressive file sends the DC coefficients of all blocks first, in small scans,
 * so the thumbnail needs neither the AC scans nor the whole-image coefficient buffer that the
 * library keeps for progressive files. Chroma of subsampled files comes from the DC alone too
 * (the library's 1/8 decode uses a 2 x 2 transform there), so colours may differ slightly from
 * the library's 1/8 decode.
 *
 * Internal to the engine: used by epeg_main.c only. */
#ifndef PELVO_EPEG_PROGRESSIVE_DC_H
#define PELVO_EPEG_PROGRESSIVE_DC_H

#include <stdio.h>

#include <jpeglib.h>

/* Whether the DC decode serves this file: a Huffman-coded progressive 8-bit JPEG whose first scan
 * is a DC scan, in a colour space and sampling layout the decode converts like the library.
 * Call after jpeg_read_header and jpeg_calc_output_dimensions at scale 1/8; nothing is read. */
int _epeg_progressive_dc_supported(j_decompress_ptr ji);

/* Decodes the DC coefficients from the source's current position (just after the first scan's
 * header) and writes the target_w x target_h picture into rows: the 1/8-scale picture of
 * output_width x output_height samples reduced by nearest neighbour, each row target_w *
 * output_components samples of out_color_space. Reads no further than the last DC scan; a file
 * that ends early or holds corrupt data gives a best-effort picture (missing DC values are zero,
 * a mid-grey block). Returns 0, or -1 when memory runs out. Raises no library error. */
int _epeg_progressive_dc_decode(j_decompress_ptr ji, unsigned char **rows, int target_w,
                                int target_h);

#endif /* PELVO_EPEG_PROGRESSIVE_DC_H */
