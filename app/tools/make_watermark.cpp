// Build step: writes the corner logo, watermark.png, beside the program.
#include <cstdio>

#include "Artwork.h"

int main(int argc, char* argv[])
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_watermark <output.png>\n");
    return 2;
  }
  if (!artwork::Watermark().save(argv[1], "PNG")) {
    std::fprintf(stderr, "make_watermark: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
