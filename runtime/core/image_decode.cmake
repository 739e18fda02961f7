# stb_image, compiled into one file of the runtime from a checked copy of the
# system's header.
#
# The copy carries the fixes that Debian's stb_image 2.27 lacks (later
# releases have the same checks): each stb_fix() names the text to find and
# the text to put in its place.  Configuring stops when a fix no longer
# applies, so a changed header is looked at rather than compiled unchecked.
set(stb_header /usr/include/stb/stb_image.h)
if(NOT EXISTS ${stb_header})
  message(FATAL_ERROR "stb_image.h not found: install libstb-dev (tools/install-deps)")
endif()
file(READ ${stb_header} stb_text)

macro(stb_fix find with)
  string(FIND "${stb_text}" "${with}" stb_done)
  if(stb_done EQUAL -1)
    string(FIND "${stb_text}" "${find}" stb_at)
    if(stb_at EQUAL -1)
      message(FATAL_ERROR "stb_image.h changed: review the fixes in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    string(REPLACE "${find}" "${with}" stb_text "${stb_text}")
  endif()
endmacro()

# A JPEG Huffman table may declare at most 256 symbols; 2.27 builds its
# tables from any count and writes past them.
stb_fix("            L -= 17;\n            if (tc == 0) {"
        "            if (n > 256) return stbi__err(\"bad DHT header\",\"Corrupt JPEG\");\n            L -= 17;\n            if (tc == 0) {")

# A scan may use a Huffman table the file never defined: start every table
# empty (every code invalid) instead of with whatever the heap held.
stb_fix("   STBI_NOTUSED(ri);\n   j->s = s;\n   stbi__setup_jpeg(j);\n   result = load_jpeg_image(j, x,y,comp,req_comp);"
        "   STBI_NOTUSED(ri);\n   memset(j, 0, sizeof(*j));\n   { int none[16] = {0}, t; for (t = 0; t < 4; ++t) { stbi__build_huffman(j->huff_dc + t, none); stbi__build_huffman(j->huff_ac + t, none); } }\n   j->s = s;\n   stbi__setup_jpeg(j);\n   result = load_jpeg_image(j, x,y,comp,req_comp);")

# A decoded code must name one of the table's symbols.
stb_fix("   c = ((j->code_buffer >> (32 - k)) & stbi__bmask[k]) + h->delta[k];\n   STBI_ASSERT("
        "   c = ((j->code_buffer >> (32 - k)) & stbi__bmask[k]) + h->delta[k];\n   if (c < 0 || c >= 256) return -1;\n   STBI_ASSERT(")

# A scan whose data has run out (the file ends, or a marker ends it early)
# is fed zero bits for ever, so a few bytes declaring a huge image cost the
# time of decoding all of it.  The decoder counts the bytes it makes up and
# fails the image (a truncated JPEG gives no pixels) once they pass what it
# may read ahead at the end of a complete scan.
stb_fix("   int            nomore;      // flag if we saw a marker so must stop\n"
        "   int            nomore;      // flag if we saw a marker so must stop\n   int            made_up;     // zero bytes fed since the data ran out\n")
stb_fix("      unsigned int b = j->nomore ? 0 : stbi__get8(j->s);\n"
        "      unsigned int b = j->nomore || stbi__at_eof(j->s) ? 0 : stbi__get8(j->s);\n      if (j->nomore || stbi__at_eof(j->s)) ++j->made_up;\n")
stb_fix("   if (j->code_bits < 16) stbi__grow_buffer_unsafe(j);\n   t = stbi__jpeg_huff_decode(j, hdc);"
        "   if (j->made_up > 16) return stbi__err(\"truncated\",\"Corrupt JPEG\");\n   if (j->code_bits < 16) stbi__grow_buffer_unsafe(j);\n   t = stbi__jpeg_huff_decode(j, hdc);")
stb_fix("   if (j->spec_start == 0) return stbi__err(\"can't merge dc and ac\", \"Corrupt JPEG\");\n\n   if (j->succ_high == 0) {"
        "   if (j->spec_start == 0) return stbi__err(\"can't merge dc and ac\", \"Corrupt JPEG\");\n   if (j->made_up > 16) return stbi__err(\"truncated\",\"Corrupt JPEG\");\n\n   if (j->succ_high == 0) {")
stb_fix("   j->nomore = 0;\n   j->img_comp[0].dc_pred"
        "   j->nomore = 0;\n   j->made_up = 0;\n   j->img_comp[0].dc_pred")

# A marker in the scan data ended the refill with fewer bits than its caller
# counts on; the caller took them anyway, the bit count went below zero and
# the next refill shifted by 32 or more (undefined).  After the marker the
# refill feeds zero bits at once, as every later refill does, so it always
# delivers the bits asked for.
stb_fix("            j->marker = (unsigned char) c;\n            j->nomore = 1;\n            return;\n"
        "            j->marker = (unsigned char) c;\n            j->nomore = 1;\n            b = 0;\n")

set(stb_dir ${CMAKE_CURRENT_BINARY_DIR}/stb_checked)
file(CONFIGURE OUTPUT ${stb_dir}/vn_stb_image.h CONTENT "${stb_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stb_header} ${CMAKE_CURRENT_LIST_FILE})

# Its own warnings are not ours to fix.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/image_decode.cpp TARGET_DIRECTORY vnrt_objects
  PROPERTIES COMPILE_OPTIONS "-w" INCLUDE_DIRECTORIES ${stb_dir})
