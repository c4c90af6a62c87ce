/*
 * Reads a tab-separated table into a fixed array of rows and finds a row by its file name.
 * ManifestRead takes the first line that is not blank as the header and notes where each known
 * column stands, then cuts later lines in place and passes the fields to small parsers that answer
 * 1 on success and 0 on failure. A value that cannot be read ends the reading with -1 and a
 * reason; rows stored before it stay counted.
 */
#include "Manifest.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxColumns = 32, kMaxLine = 2048 };

/* These values index kColumnNames as well as the where and value arrays of ManifestRead, so a new
   column needs its name at the same position. */
typedef enum Column {
  kFile,
  kType,
  kSectorSize,
  kStartSector,
  kTotalSectors,
  kSectorsPerCluster,
  kSerial,
  kLabel,
  kFirstDataSector,
  kColumnCount
} Column;

static const char* const kColumnNames[kColumnCount] = {
    "name", "type", "sector_size", "start_sector", "total_sectors", "sectors_per_cluster", "serial", "label",
    "first_data_sector"};

/* Splits `line` in place at tabs; answers the number of fields. */
static int SplitTabs(char* line, char** fields, int maxFields) {
  int count = 0;
  line[strcspn(line, "\r\n")] = '\0';
  char* field = line;
  while (count < maxFields) {
    /* Adjacent tabs give an empty field, so "a", tab, tab, "b" is three fields and later columns
       keep their places; strtok would merge the tabs. An empty line gives one empty field. */
    fields[count++] = field;
    char* tab = strchr(field, '\t');
    if (tab == NULL) break;
    *tab = '\0';
    field = tab + 1;
  }
  return count;
}

static int SameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return 0;
  /* Equal only if both texts ended together; otherwise one is just the beginning of the other. */
  return *a == *b;
}

/* A volume type as a code ("3") or a name ("FAT32", "VT_FAT32", "udf"). */
static int ParseType(const char* text, uint32_t* type) {
  static const struct {
    const char* name;
    uint32_t code;
  } kTypes[] = {{"FAT12", 1}, {"FAT16", 2},     {"FAT32", 3},      {"BITLOCKER", 8},
                {"UDF", 9},   {"UNKNOWN", 255}};
  if (isdigit((unsigned char)text[0])) {
    *type = (uint32_t)strtoul(text, NULL, 10);
    return 1;
  }
  /* The prefix is matched with its case, the name after it without: "VT_fat32" is known,
     "vt_fat32" is not. */
  if (strncmp(text, "VT_", 3) == 0) text += 3;
  for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; ++i) {
    if (SameIgnoringCase(text, kTypes[i].name)) {
      *type = kTypes[i].code;
      return 1;
    }
  }
  return 0;
}

/* A serial number in hexadecimal, with or without "0x", with or without the
 * dash of blkid's "ABCD-1234"; empty or "-" is 0. */
static int ParseSerial(const char* text, uint64_t* serial) {
  *serial = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  if (strcmp(text, "-") == 0) return 1;
  for (; *text != '\0'; ++text) {
    if (*text == '-') continue;
    if (!isxdigit((unsigned char)*text)) return 0;
    /* For letters, 'B' becomes 'b' - 'a' + 10 = 11, so "1B" builds (1 << 4) | 11 = 27. */
    const int digit = isdigit((unsigned char)*text) ? *text - '0'
                                                    : tolower((unsigned char)*text) - 'a' + 10;
    *serial = (*serial << 4) | (uint64_t)digit;
  }
  return 1;
}

static int ParseNumber(const char* text, uint64_t* value) {
  char* end = NULL;
  /* Without this test an empty text would pass as 0, since strtoull leaves end at the terminator.
     Base 0 below takes "0x10" as 16 and "010" as 8. */
  if (*text == '\0') return 0;
  *value = strtoull(text, &end, 0);
  return *end == '\0';
}

static void CopyText(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", strcmp(text, "-") == 0 ? "" : text);
}

int ManifestRead(const char* folder, Manifest* manifest, char* problem, size_t problemSize) {
  char path[1024];
  snprintf(path, sizeof path, "%s/manifest.tsv", folder);
  /* Set before the file is opened, so the manifest is empty, not undefined, when opening fails. */
  manifest->count = 0;
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    snprintf(problem, problemSize, "cannot open %s", path);
    return -1;
  }
  int where[kColumnCount];
  for (int c = 0; c < kColumnCount; ++c) where[c] = -1;
  char line[kMaxLine];
  int headerSeen = 0, lineNumber = 0, status = 0;
  while (status == 0 && fgets(line, sizeof line, file) != NULL) {
    ++lineNumber;
    /* The fields point into line, which the next fgets overwrites; whatever a row keeps must be
       copied. */
    char* fields[kMaxColumns];
    char* start = line;
    /* The header may be written as a comment, "#name". For that reason no other comment line may
       come before it. */
    if (!headerSeen && *start == '#') ++start;
    const int count = SplitTabs(start, fields, kMaxColumns);
    if (count == 1 && fields[0][0] == '\0') continue;
    if (!headerSeen) {
      for (int i = 0; i < count; ++i)
        for (int c = 0; c < kColumnCount; ++c)
          if (SameIgnoringCase(fields[i], kColumnNames[c])) where[c] = i;
      /* The loop runs on after a missing column, so with several missing the reason names the last
         one. */
      for (int c = 0; c < kColumnCount; ++c) {
        if (where[c] < 0 && c != kFirstDataSector) {
          snprintf(problem, problemSize, "%s: no column %s", path, kColumnNames[c]);
          status = -1;
        }
      }
      headerSeen = 1;
      continue;
    }
    if (line[0] == '#') continue;
    /* Rows beyond the array's room are left out without an error. */
    if (manifest->count == kManifestMaxRows) break;
    ImageRow* row = &manifest->rows[manifest->count];
    memset(row, 0, sizeof *row);
    const char* value[kColumnCount];
    /* A column that is absent, or lies past the end of a short line, reads as empty text. That
       fails for the type and the required numbers, but gives serial 0 and an empty label. */
    for (int c = 0; c < kColumnCount; ++c)
      value[c] = where[c] >= 0 && where[c] < count ? fields[where[c]] : "";
    uint64_t number = 0;
    int ok = ParseType(value[kType], &row->type);
    ok = ok && ParseNumber(value[kSectorSize], &number);
    row->sectorSize = (uint32_t)number;
    ok = ok && ParseNumber(value[kStartSector], &row->startSector);
    ok = ok && ParseNumber(value[kTotalSectors], &row->totalSectors);
    ok = ok && ParseNumber(value[kSectorsPerCluster], &number);
    row->sectorsPerCluster = (uint32_t)number;
    ok = ok && ParseSerial(value[kSerial], &row->serialNumber);
    /* Empty or "-" leaves hasFirstDataSector at the 0 set by memset, so an unknown value differs
       from a stated 0. */
    if (ok && value[kFirstDataSector][0] != '\0' && strcmp(value[kFirstDataSector], "-") != 0) {
      ok = ParseNumber(value[kFirstDataSector], &number);
      row->firstDataSector = (uint32_t)number;
      row->hasFirstDataSector = 1;
    }
    if (!ok || value[kFile][0] == '\0' || row->sectorSize == 0) {
      snprintf(problem, problemSize, "%s:%d: a value cannot be read", path, lineNumber);
      status = -1;
      break;
    }
    CopyText(row->file, sizeof row->file, value[kFile]);
    CopyText(row->label, sizeof row->label, value[kLabel]);
    /* The row was filled in place and joins the manifest only here, so a rejected one is never
       counted. */
    ++manifest->count;
  }
  fclose(file);
  /* Also catches an empty file, where no header was ever seen. */
  if (status == 0 && manifest->count == 0) {
    snprintf(problem, problemSize, "%s lists no image", path);
    status = -1;
  }
  return status;
}

/* The name must match in case, and the first of equal names wins. The answer points into the
   manifest, so it lasts only as long as that does. */
const ImageRow* ManifestFind(const Manifest* manifest, const char* file) {
  for (size_t i = 0; i < manifest->count; ++i)
    if (strcmp(manifest->rows[i].file, file) == 0) return &manifest->rows[i];
  return NULL;
}
