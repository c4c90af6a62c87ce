/* The manifest of the image folder: one row per image with what the image
 * tools said about it. Tab-separated; the first line names the columns, so
 * their order is free. Columns read here: name, type, sector_size (of the
 * device), start_sector (where the volume starts on the device),
 * total_sectors, sectors_per_cluster, serial (hexadecimal), label (what the
 * analyser reports) and first_data_sector (may be absent). */
#ifndef KV_CHOST_MANIFEST_H
#define KV_CHOST_MANIFEST_H

#include <stddef.h>
#include <stdint.h>

typedef struct ImageRow {
  char file[128];
  uint32_t type;
  uint32_t sectorSize;
  uint64_t startSector;
  uint64_t totalSectors;
  uint32_t sectorsPerCluster;
  uint64_t serialNumber;
  char label[64];
  int hasFirstDataSector;
  uint32_t firstDataSector;
} ImageRow;

enum { kManifestMaxRows = 64 };

typedef struct Manifest {
  size_t count;
  ImageRow rows[kManifestMaxRows];
} Manifest;

/* Reads FOLDER/manifest.tsv; 0 on success, else -1 with a reason in `problem`. */
int ManifestRead(const char* folder, Manifest* manifest, char* problem, size_t problemSize);
/* The row of image `file`, or null. */
const ImageRow* ManifestFind(const Manifest* manifest, const char* file);

#endif
