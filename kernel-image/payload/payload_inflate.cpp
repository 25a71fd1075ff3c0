#include "payload_inflate.h"

#include <zlib.h>

#include "boot_heap.h"
#include "gzip_header.h"
#include "memory_routines.h"
#include "zlib_workspace_size.h"

namespace {

// zlib's allocation hooks: one block of the boot heap, sized for zlib's
// inflate state, handed out by the first request. Any further request
// (zlib asks for a 32 KiB window only when a stream does not complete in
// one call) is refused, so zlib never keeps history of its own.
struct inflate_workspace {
  uint8_t* base;
  unsigned long size;
  unsigned long used;
};

voidpf workspace_alloc(voidpf opaque, uInt items, uInt size) {
  auto* w = static_cast<inflate_workspace*>(opaque);
  unsigned long bytes = (static_cast<unsigned long>(items) * size + 7) & ~7ul;
  if (bytes > w->size - w->used) return Z_NULL;
  void* block = w->base + w->used;
  w->used += bytes;
  return block;
}

void workspace_free(voidpf, voidpf) {}  // released with the workspace

bool run_inflate(z_stream* stream, const uint8_t* member, uint32_t compressed_length, uint8_t* output,
                 uint32_t decompressed_length, error_callback callback) {
  uint32_t deflate_offset = 0;
  switch (parse_gzip_header(member, compressed_length, &deflate_offset)) {
    case gzip_header_result::not_gzip: callback("Not a gzip file"); return false;
    case gzip_header_result::header_error: callback("header error"); return false;
    case gzip_header_result::ok: break;
  }

  // Raw deflate, 32 KiB history, no zlib or gzip wrapper.
  if (inflateInit2(stream, -MAX_WBITS) != Z_OK) return false;
  stream->next_in = const_cast<Bytef*>(member + deflate_offset);
  stream->avail_in = compressed_length - deflate_offset;
  stream->next_out = output;
  stream->avail_out =
      decompressed_length ? decompressed_length : static_cast<uInt>(~reinterpret_cast<uintptr_t>(output));

  bool ok = false;
  for (;;) {
    if (stream->avail_in == 0) {
      callback("read error");
      break;
    }
    // Z_FINISH: the whole stream in one call, history read back from the
    // output buffer. Short of the stream's end zlib answers Z_BUF_ERROR
    // (or Z_MEM_ERROR when it asks for the window it would then need):
    // with the input used up that means the stream was cut short.
    int ret = inflate(stream, Z_FINISH);
    if (ret == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (ret == Z_OK) continue;
    if ((ret == Z_BUF_ERROR || ret == Z_MEM_ERROR) && stream->avail_in == 0)
      callback("read error");
    else
      callback("uncompression error");
    break;
  }
  inflateEnd(stream);
  return ok;
}

}  // namespace

bool inflate_payload(const uint8_t* member, uint32_t compressed_length, uint8_t* output, uint32_t decompressed_length,
                     error_callback callback) {
  auto* stream = static_cast<z_stream*>(boot_heap_alloc(sizeof(z_stream)));
  if (!stream) {
    callback("Out of memory while allocating z_stream");
    return false;
  }
  inflate_workspace workspace;
  workspace.size = zlib_inflate_state_size();
  workspace.used = 0;
  workspace.base = static_cast<uint8_t*>(boot_heap_alloc(static_cast<long>(workspace.size)));
  if (!workspace.base) {
    callback("Out of memory while allocating workspace");
    boot_heap_free(stream);
    return false;
  }

  memory_fill(stream, 0, sizeof *stream);
  stream->zalloc = workspace_alloc;
  stream->zfree = workspace_free;
  stream->opaque = &workspace;
  bool ok = run_inflate(stream, member, compressed_length, output, decompressed_length, callback);

  boot_heap_free(workspace.base);
  boot_heap_free(stream);
  return ok;
}
