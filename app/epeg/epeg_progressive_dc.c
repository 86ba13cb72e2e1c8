/* One-eighth-scale decode of progressive JPEGs from their DC scans; see epeg_progressive_dc.h.
 *
 * The library has parsed the header and the first scan's header; this file reads the entropy
 * data and the later marker segments itself, through the library's source manager. Only the
 * blocks that the nearest-neighbour reduction samples are kept, so memory follows the target
 * size, not the source size. */
#include "app/epeg/epeg_progressive_dc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define DC_LOOKAHEAD 9
#define DC_MAX_BLOCKS_IN_MCU 10

typedef struct {
  int defined;
  /* Codes of up to DC_LOOKAHEAD bits: (length << 8) | symbol; 0 for longer codes. */
  uint16_t look[1 << DC_LOOKAHEAD];
  int32_t maxcode[18]; /* largest code of each length, -1 when none */
  int32_t valoffset[17];
  uint8_t huffval[256];
} dc_table;

typedef struct {
  int h, v;     /* sampling factors */
  int wib, hib; /* blocks across and down */
  int q0;       /* DC quantiser, latched at the component's first scan */
  int tbl;      /* DC Huffman table of the scan being decoded */
  int al;       /* lowest bit still to come; -1 before the first DC scan */
  int32_t pred; /* DC predictor */
  /* Only sampled blocks are stored: slot of each block row and column, or -1. */
  int *row_slot, *col_slot;
  int n_rows, n_cols;
  int16_t *dc;          /* n_rows x n_cols coefficients */
  int *x_slot, *y_slot; /* column and row slot of each target pixel */
} dc_comp;

typedef struct {
  j_decompress_ptr ji;
  uint64_t acc; /* entropy bits, next bit at the top */
  int nbits;
  int marker; /* marker met inside entropy data; zeros are fed after it, as the library does */
  int pad;    /* how many of the low bits of acc are such zeros */
  int insufficient; /* a decode used them: the rest of the scan stays zero, as in the library */
  int ended;
  dc_table tables[NUM_HUFF_TBLS];
  int q0[NUM_QUANT_TBLS]; /* DC quantiser of each table, 0 when undefined */
  unsigned restart_interval;
  int ncomps;
  dc_comp comps[4];
} dc_state;

typedef struct {
  int ns;
  int comp[4];
  int tbl[4];
  int ss, se, ah, al;
} dc_scan;

/* ---- input ---------------------------------------------------------------------------------- */

static int next_byte(dc_state *st) {
  struct jpeg_source_mgr *src = st->ji->src;
  if (src->bytes_in_buffer == 0) {
    if (st->ended || !(*src->fill_input_buffer)(st->ji) || src->bytes_in_buffer == 0) {
      st->ended = 1;
      return -1;
    }
  }
  src->bytes_in_buffer--;
  return *src->next_input_byte++;
}

static void skip_bytes(dc_state *st, size_t n) {
  struct jpeg_source_mgr *src = st->ji->src;
  while (n > 0) {
    if (src->bytes_in_buffer == 0 && next_byte(st) >= 0) n--; /* refills the buffer */
    if (st->ended) return;
    size_t step = n < src->bytes_in_buffer ? n : src->bytes_in_buffer;
    src->next_input_byte += step;
    src->bytes_in_buffer -= step;
    n -= step;
  }
}

static int read_u16(dc_state *st) {
  int hi = next_byte(st), lo = next_byte(st);
  return hi < 0 || lo < 0 ? -1 : (hi << 8) | lo;
}

static int is_rst(int marker) { return marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7; }

static void fill_bits(dc_state *st) {
  while (st->nbits <= 56) {
    int b = 0;
    if (!st->marker) {
      b = next_byte(st);
      if (b == 0xFF) {
        int c;
        do c = next_byte(st);
        while (c == 0xFF);
        if (c == 0) {
          b = 0xFF;
        } else {
          st->marker = c < 0 ? JPEG_EOI : c;
          b = 0;
        }
      } else if (b < 0) {
        st->marker = JPEG_EOI;
        b = 0;
      }
    }
    if (st->marker) st->pad += 8;
    st->acc |= (uint64_t)b << (56 - st->nbits);
    st->nbits += 8;
  }
}

static void consume(dc_state *st, int n) {
  st->acc <<= n;
  st->nbits -= n;
  if (st->nbits < st->pad) {
    st->pad = st->nbits;
    st->insufficient = 1;
  }
}

static void reset_bits(dc_state *st) {
  st->acc = 0;
  st->nbits = 0;
  st->pad = 0;
  st->insufficient = 0;
}

static unsigned get_bits(dc_state *st, int n) {
  if (st->nbits < n) fill_bits(st);
  unsigned v = (unsigned)(st->acc >> (64 - n));
  consume(st, n);
  return v;
}

/* The next marker outside entropy data, skipping the rest of a scan (restart markers
 * included); the end of the input counts as EOI. */
static int next_marker(dc_state *st) {
  reset_bits(st);
  if (st->marker && !is_rst(st->marker)) {
    int m = st->marker;
    st->marker = 0;
    return m;
  }
  st->marker = 0;
  struct jpeg_source_mgr *src = st->ji->src;
  for (;;) {
    if (src->bytes_in_buffer > 0) {
      const JOCTET *ff = memchr(src->next_input_byte, 0xFF, src->bytes_in_buffer);
      size_t skip = ff ? (size_t)(ff - src->next_input_byte) : src->bytes_in_buffer;
      src->next_input_byte += skip;
      src->bytes_in_buffer -= skip;
    }
    int b = next_byte(st);
    if (b < 0) return JPEG_EOI;
    if (b != 0xFF) continue;
    int c;
    do c = next_byte(st);
    while (c == 0xFF);
    if (c < 0) return JPEG_EOI;
    if (c != 0 && !is_rst(c)) return c;
  }
}

/* ---- Huffman -------------------------------------------------------------------------------- */

/* Builds a DC table from DHT counts and symbols; a table that is not a valid code, or holds a
 * symbol no 8-bit DC difference has, stays undefined. */
static void build_table(dc_table *t, const uint8_t bits[17], const uint8_t *vals) {
  int huffsize[257], huffcode[257];
  int p = 0;
  memset(t, 0, sizeof *t);
  for (int l = 1; l <= 16; l++) {
    if (p + bits[l] > 256) return;
    for (int i = 0; i < bits[l]; i++) huffsize[p++] = l;
  }
  huffsize[p] = 0;
  const int count = p;
  for (int i = 0; i < count; i++) {
    if (vals[i] > 15) return;
    t->huffval[i] = vals[i];
  }
  int code = 0, si = count ? huffsize[0] : 0;
  p = 0;
  while (huffsize[p]) {
    while (huffsize[p] == si) huffcode[p++] = code++;
    if (code > (1 << si)) return;
    code <<= 1;
    si++;
  }
  p = 0;
  for (int l = 1; l <= 16; l++) {
    if (bits[l]) {
      t->valoffset[l] = p - huffcode[p];
      p += bits[l];
      t->maxcode[l] = huffcode[p - 1];
    } else {
      t->maxcode[l] = -1;
    }
  }
  t->maxcode[17] = 0x7FFFFFFF;
  p = 0;
  for (int l = 1; l <= DC_LOOKAHEAD; l++) {
    for (int i = 0; i < bits[l]; i++, p++) {
      int first = huffcode[p] << (DC_LOOKAHEAD - l);
      for (int j = 0; j < (1 << (DC_LOOKAHEAD - l)); j++)
        t->look[first + j] = (uint16_t)((l << 8) | t->huffval[p]);
    }
  }
  t->defined = 1;
}

static void load_library_table(dc_table *t, const JHUFF_TBL *h) {
  if (h) build_table(t, h->bits, h->huffval);
}

/* A bad code gives 0, the library's choice as well. */
static int decode_symbol(dc_state *st, const dc_table *t) {
  if (st->nbits < 16) fill_bits(st);
  int e = t->look[st->acc >> (64 - DC_LOOKAHEAD)];
  if (e) {
    consume(st, e >> 8);
    return e & 0xFF;
  }
  int l = DC_LOOKAHEAD + 1;
  int32_t code = (int32_t)(st->acc >> (64 - l));
  while (l <= 16 && code > t->maxcode[l]) {
    l++;
    code = (int32_t)(st->acc >> (64 - l));
  }
  if (l > 16) return 0;
  consume(st, l);
  return t->huffval[(code + t->valoffset[l]) & 0xFF];
}

static int32_t receive_extend(dc_state *st, int s) {
  if (s == 0) return 0;
  int32_t v = (int32_t)get_bits(st, s);
  if (v < (1 << (s - 1))) v -= (1 << s) - 1;
  return v;
}

/* ---- marker segments ------------------------------------------------------------------------ */

/* Returns -1 when the segment is malformed. */
static int read_dht(dc_state *st) {
  int len = read_u16(st);
  if (len < 2) return -1;
  len -= 2;
  while (len >= 17) {
    int index = next_byte(st);
    uint8_t bits[17] = {0};
    int count = 0;
    for (int l = 1; l <= 16; l++) {
      int b = next_byte(st);
      if (b < 0) return -1;
      bits[l] = (uint8_t)b;
      count += b;
    }
    len -= 17;
    if (index < 0 || count > 256 || count > len) return -1;
    uint8_t vals[256];
    for (int i = 0; i < count; i++) vals[i] = (uint8_t)next_byte(st);
    len -= count;
    if ((index & 0xF0) == 0 && (index & 0x0F) < NUM_HUFF_TBLS)
      build_table(&st->tables[index & 0x0F], bits, vals);
  }
  skip_bytes(st, (size_t)len);
  return st->ended ? -1 : 0;
}

static int read_dqt(dc_state *st) {
  int len = read_u16(st);
  if (len < 2) return -1;
  len -= 2;
  while (len > 0) {
    int pq_tq = next_byte(st);
    if (pq_tq < 0) return -1;
    int wide = pq_tq >> 4, n = wide ? 128 : 64;
    if (len < 1 + n) return -1;
    int q0 = wide ? read_u16(st) : next_byte(st);
    skip_bytes(st, (size_t)(n - (wide ? 2 : 1)));
    if ((pq_tq & 0x0F) < NUM_QUANT_TBLS && q0 >= 0) st->q0[pq_tq & 0x0F] = q0;
    len -= 1 + n;
  }
  return st->ended ? -1 : 0;
}

static int read_dri(dc_state *st) {
  int len = read_u16(st);
  if (len != 4) return -1;
  int interval = read_u16(st);
  if (interval < 0) return -1;
  st->restart_interval = (unsigned)interval;
  return 0;
}

static int read_sos(dc_state *st, dc_scan *scan) {
  int len = read_u16(st);
  int ns = next_byte(st);
  if (ns < 1 || ns > 4 || len != 6 + 2 * ns) return -1;
  scan->ns = ns;
  for (int i = 0; i < ns; i++) {
    int id = next_byte(st), tables = next_byte(st);
    int found = -1;
    for (int c = 0; c < st->ncomps; c++)
      if (st->ji->comp_info[c].component_id == id) found = c;
    if (found < 0 || tables < 0) return -1;
    scan->comp[i] = found;
    scan->tbl[i] = (tables >> 4) & 0x0F;
  }
  scan->ss = next_byte(st);
  scan->se = next_byte(st);
  int a = next_byte(st);
  if (a < 0) return -1;
  scan->ah = a >> 4;
  scan->al = a & 0x0F;
  return 0;
}

/* ---- scans ---------------------------------------------------------------------------------- */

enum { SCAN_SKIP, SCAN_FIRST, SCAN_REFINE };

static int scan_kind(const dc_state *st, const dc_scan *scan) {
  if (scan->ss != 0 || scan->se != 0 || scan->al > 13) return SCAN_SKIP;
  for (int i = 0; i < scan->ns; i++) {
    const dc_comp *c = &st->comps[scan->comp[i]];
    if (scan->ah == 0) {
      const int q = st->ji->comp_info[scan->comp[i]].quant_tbl_no;
      if (c->al >= 0 || scan->tbl[i] >= NUM_HUFF_TBLS || !st->tables[scan->tbl[i]].defined ||
          q < 0 || q >= NUM_QUANT_TBLS || st->q0[q] == 0)
        return SCAN_SKIP;
    } else if (c->al != scan->ah || scan->al != scan->ah - 1) {
      return SCAN_SKIP;
    }
  }
  if (scan->ns > 1) {
    int blocks = 0;
    for (int i = 0; i < scan->ns; i++)
      blocks += st->comps[scan->comp[i]].h * st->comps[scan->comp[i]].v;
    if (blocks > DC_MAX_BLOCKS_IN_MCU) return SCAN_SKIP;
  }
  return scan->ah == 0 ? SCAN_FIRST : SCAN_REFINE;
}

/* Restart: the bits left before the marker are padding; the predictors start again. */
static void restart(dc_state *st) {
  reset_bits(st);
  if (!st->marker) {
    /* Garbage before the marker is skipped, as the library does. */
    for (;;) {
      int b = next_byte(st);
      if (b < 0) {
        st->marker = JPEG_EOI;
        break;
      }
      if (b != 0xFF) continue;
      int c;
      do c = next_byte(st);
      while (c == 0xFF);
      if (c < 0) {
        st->marker = JPEG_EOI;
        break;
      }
      if (c != 0) {
        st->marker = c;
        break;
      }
    }
  }
  if (is_rst(st->marker)) st->marker = 0; /* any other marker ends the data: zeros follow */
  for (int c = 0; c < st->ncomps; c++) st->comps[c].pred = 0;
}

static void decode_block(dc_state *st, dc_comp *c, int kind, int al, int row, int col) {
  int16_t *slot = NULL;
  if (row < c->hib && col < c->wib && c->row_slot[row] >= 0 && c->col_slot[col] >= 0)
    slot = &c->dc[(size_t)c->row_slot[row] * (size_t)c->n_cols + (size_t)c->col_slot[col]];
  if (kind == SCAN_FIRST) {
    int s = decode_symbol(st, &st->tables[c->tbl]);
    int32_t diff = receive_extend(st, s);
    c->pred = (int32_t)((uint32_t)c->pred + (uint32_t)diff);
    if (slot) *slot = (int16_t)(uint16_t)((uint32_t)c->pred << al);
  } else if (get_bits(st, 1) && slot) {
    *slot = (int16_t)(uint16_t)((uint16_t)*slot | (1u << al));
  }
}

static void decode_scan(dc_state *st, const dc_scan *scan, int kind) {
  j_decompress_ptr ji = st->ji;
  for (int i = 0; i < scan->ns; i++) {
    dc_comp *c = &st->comps[scan->comp[i]];
    c->pred = 0;
    if (kind == SCAN_FIRST) {
      c->tbl = scan->tbl[i];
      c->q0 = st->q0[ji->comp_info[scan->comp[i]].quant_tbl_no];
    }
    c->al = scan->al;
  }
  unsigned mcus_per_row, mcu_rows;
  if (scan->ns == 1) {
    mcus_per_row = (unsigned)st->comps[scan->comp[0]].wib;
    mcu_rows = (unsigned)st->comps[scan->comp[0]].hib;
  } else {
    unsigned mcu_w = (unsigned)ji->max_h_samp_factor * DCTSIZE;
    unsigned mcu_h = (unsigned)ji->max_v_samp_factor * DCTSIZE;
    mcus_per_row = (ji->image_width + mcu_w - 1) / mcu_w;
    mcu_rows = (ji->image_height + mcu_h - 1) / mcu_h;
  }
  unsigned restarts_to_go = st->restart_interval;
  for (unsigned my = 0; my < mcu_rows; my++) {
    for (unsigned mx = 0; mx < mcus_per_row; mx++) {
      if (st->restart_interval) {
        if (restarts_to_go == 0) {
          restart(st);
          restarts_to_go = st->restart_interval;
        }
        restarts_to_go--;
      }
      if (st->insufficient) {
        /* Nothing more comes before the next restart, if any. */
        if (!st->restart_interval || st->marker == JPEG_EOI) return;
        continue;
      }
      if (scan->ns == 1) {
        decode_block(st, &st->comps[scan->comp[0]], kind, scan->al, (int)my, (int)mx);
        continue;
      }
      for (int i = 0; i < scan->ns; i++) {
        dc_comp *c = &st->comps[scan->comp[i]];
        for (int v = 0; v < c->v; v++)
          for (int h = 0; h < c->h; h++)
            decode_block(st, c, kind, scan->al, (int)my * c->v + v, (int)mx * c->h + h);
      }
    }
  }
}

static int all_done(const dc_state *st) {
  for (int c = 0; c < st->ncomps; c++)
    if (st->comps[c].al != 0) return 0;
  return 1;
}

/* ---- sampling and output -------------------------------------------------------------------- */

/* Slots of the blocks that target positions 0..target-1 sample along one axis: position t
 * reads 1/8-scale sample t * scaled / target, which lies in block sample * factor / max. */
static int map_axis(int target, unsigned scaled, int factor, int max, int blocks, int *block_slot,
                    int *target_slot) {
  int slots = 0, last = -1;
  for (int b = 0; b < blocks; b++) block_slot[b] = -1;
  for (int t = 0; t < target; t++) {
    uint64_t sample = (uint64_t)t * scaled / (uint64_t)target;
    uint64_t block = sample * (uint64_t)factor / (uint64_t)max;
    if (block >= (uint64_t)blocks) block = (uint64_t)blocks - 1;
    if ((int)block != last) {
      last = (int)block;
      block_slot[last] = slots++;
    }
    target_slot[t] = block_slot[last];
  }
  return slots;
}

static void free_state(dc_state *st) {
  for (int c = 0; c < st->ncomps; c++) {
    free(st->comps[c].row_slot);
    free(st->comps[c].col_slot);
    free(st->comps[c].x_slot);
    free(st->comps[c].y_slot);
    free(st->comps[c].dc);
  }
  free(st);
}

static int init_comps(dc_state *st, int tw, int th) {
  j_decompress_ptr ji = st->ji;
  st->ncomps = ji->num_components;
  for (int i = 0; i < st->ncomps; i++) {
    const jpeg_component_info *info = &ji->comp_info[i];
    dc_comp *c = &st->comps[i];
    c->h = info->h_samp_factor;
    c->v = info->v_samp_factor;
    c->wib = (int)info->width_in_blocks;
    c->hib = (int)info->height_in_blocks;
    c->al = -1;
    c->row_slot = malloc(sizeof(int) * (size_t)c->hib);
    c->col_slot = malloc(sizeof(int) * (size_t)c->wib);
    c->x_slot = malloc(sizeof(int) * (size_t)tw);
    c->y_slot = malloc(sizeof(int) * (size_t)th);
    if (!c->row_slot || !c->col_slot || !c->x_slot || !c->y_slot) return -1;
    c->n_cols =
        map_axis(tw, ji->output_width, c->h, ji->max_h_samp_factor, c->wib, c->col_slot, c->x_slot);
    c->n_rows = map_axis(th, ji->output_height, c->v, ji->max_v_samp_factor, c->hib, c->row_slot,
                         c->y_slot);
    /* Zero DC is mid-grey: what a block whose data never came shows. */
    c->dc = calloc((size_t)c->n_rows * (size_t)c->n_cols, sizeof(int16_t));
    if (!c->dc) return -1;
  }
  return 0;
}

static int sample_at(const dc_comp *c, int x, int y) {
  int64_t v = (int64_t)c->dc[(size_t)c->y_slot[y] * (size_t)c->n_cols + (size_t)c->x_slot[x]];
  v = ((v * c->q0 + 4) >> 3) + CENTERJSAMPLE; /* the library's 1 x 1 inverse DCT */
  return v < 0 ? 0 : (v > MAXJSAMPLE ? MAXJSAMPLE : (int)v);
}

static JSAMPLE clamp_sample(int v) {
  return (JSAMPLE)(v < 0 ? 0 : (v > MAXJSAMPLE ? MAXJSAMPLE : v));
}

/* YCbCr to RGB with the library's fixed-point constants, so colours match its own conversion. */
#define DC_SCALEBITS 16
#define DC_ONE_HALF ((int32_t)1 << (DC_SCALEBITS - 1))
#define DC_FIX(x) ((int32_t)((x) * (1L << DC_SCALEBITS) + 0.5))

static void ycc_to_rgb(int y, int cb, int cr, JSAMPLE out[3]) {
  cb -= CENTERJSAMPLE;
  cr -= CENTERJSAMPLE;
  int r = (int)((DC_FIX(1.40200) * cr + DC_ONE_HALF) >> DC_SCALEBITS);
  int b = (int)((DC_FIX(1.77200) * cb + DC_ONE_HALF) >> DC_SCALEBITS);
  int g = (int)((-DC_FIX(0.34414) * cb + DC_ONE_HALF - DC_FIX(0.71414) * cr) >> DC_SCALEBITS);
  out[0] = clamp_sample(y + r);
  out[1] = clamp_sample(y + g);
  out[2] = clamp_sample(y + b);
}

static void write_rows(const dc_state *st, unsigned char **rows, int tw, int th) {
  const J_COLOR_SPACE space = st->ji->jpeg_color_space;
  for (int y = 0; y < th; y++) {
    JSAMPLE *out = rows[y];
    for (int x = 0; x < tw; x++) {
      int s[4] = {0, 0, 0, 0};
      for (int c = 0; c < st->ncomps; c++) s[c] = sample_at(&st->comps[c], x, y);
      switch (space) {
        case JCS_YCbCr:
          ycc_to_rgb(s[0], s[1], s[2], out);
          out += 3;
          break;
        case JCS_YCCK: {
          JSAMPLE rgb[3];
          ycc_to_rgb(s[0], s[1], s[2], rgb);
          *out++ = (JSAMPLE)(MAXJSAMPLE - rgb[0]);
          *out++ = (JSAMPLE)(MAXJSAMPLE - rgb[1]);
          *out++ = (JSAMPLE)(MAXJSAMPLE - rgb[2]);
          *out++ = (JSAMPLE)s[3];
          break;
        }
        default: /* grayscale, RGB, CMYK: samples as they are */
          for (int c = 0; c < st->ncomps; c++) *out++ = (JSAMPLE)s[c];
          break;
      }
    }
  }
}

/* ---- entry points --------------------------------------------------------------------------- */

int _epeg_progressive_dc_supported(j_decompress_ptr ji) {
  if (!ji->progressive_mode || ji->arith_code || ji->data_precision != 8) return 0;
  if (ji->Ss != 0 || ji->Se != 0 || ji->Ah != 0 || ji->Al > 13) return 0;
  const J_COLOR_SPACE in = ji->jpeg_color_space, out = ji->out_color_space;
  const int n = ji->num_components;
  const int known = (n == 1 && in == JCS_GRAYSCALE && out == JCS_GRAYSCALE) ||
                    (n == 3 && (in == JCS_YCbCr || in == JCS_RGB) && out == JCS_RGB) ||
                    (n == 4 && (in == JCS_CMYK || in == JCS_YCCK) && out == JCS_CMYK);
  if (!known || ji->output_components != n) return 0;
  for (int i = 0; i < n; i++) {
    const jpeg_component_info *c = &ji->comp_info[i];
    if (c->h_samp_factor < 1 || c->v_samp_factor < 1 ||
        ji->max_h_samp_factor % c->h_samp_factor != 0 ||
        ji->max_v_samp_factor % c->v_samp_factor != 0)
      return 0;
  }
  if (ji->comps_in_scan < 1 || ji->comps_in_scan > 4) return 0;
  int blocks = 0;
  for (int i = 0; i < ji->comps_in_scan; i++) {
    const jpeg_component_info *c = ji->cur_comp_info[i];
    if (c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS || !ji->dc_huff_tbl_ptrs[c->dc_tbl_no])
      return 0;
    if (c->quant_tbl_no < 0 || c->quant_tbl_no >= NUM_QUANT_TBLS ||
        !ji->quant_tbl_ptrs[c->quant_tbl_no])
      return 0;
    blocks += c->h_samp_factor * c->v_samp_factor;
  }
  return ji->comps_in_scan == 1 || blocks <= DC_MAX_BLOCKS_IN_MCU;
}

int _epeg_progressive_dc_decode(j_decompress_ptr ji, unsigned char **rows, int tw, int th) {
  dc_state *st = calloc(1, sizeof(dc_state));
  if (!st) return -1;
  st->ji = ji;
  if (init_comps(st, tw, th) != 0) {
    free_state(st);
    return -1;
  }
  for (int i = 0; i < NUM_HUFF_TBLS; i++)
    load_library_table(&st->tables[i], ji->dc_huff_tbl_ptrs[i]);
  for (int i = 0; i < NUM_QUANT_TBLS; i++)
    st->q0[i] = ji->quant_tbl_ptrs[i] ? ji->quant_tbl_ptrs[i]->quantval[0] : 0;
  st->restart_interval = ji->restart_interval;

  /* The library stopped right after the first scan's header. */
  dc_scan scan = {.ns = ji->comps_in_scan, .ss = ji->Ss, .se = ji->Se, .ah = ji->Ah, .al = ji->Al};
  for (int i = 0; i < scan.ns; i++) {
    scan.comp[i] = (int)(ji->cur_comp_info[i] - ji->comp_info);
    scan.tbl[i] = ji->cur_comp_info[i]->dc_tbl_no;
  }
  int kind = scan_kind(st, &scan);
  if (kind != SCAN_SKIP) decode_scan(st, &scan, kind);

  while (!all_done(st)) {
    int marker = next_marker(st);
    int bad = 0;
    if (marker == JPEG_EOI || marker == 0xD8 /* SOI */) break;
    switch (marker) {
      case 0xC4: /* DHT */
        bad = read_dht(st);
        break;
      case 0xDB: /* DQT */
        bad = read_dqt(st);
        break;
      case 0xDD: /* DRI */
        bad = read_dri(st);
        break;
      case 0xDA: /* SOS */
        bad = read_sos(st, &scan);
        if (!bad && (kind = scan_kind(st, &scan)) != SCAN_SKIP) decode_scan(st, &scan, kind);
        break;
      default: {
        int len = read_u16(st);
        if (len < 2)
          bad = -1;
        else
          skip_bytes(st, (size_t)len - 2);
        break;
      }
    }
    if (bad || st->ended) break;
  }

  write_rows(st, rows, tw, th);
  free_state(st);
  return 0;
}
