/*
 * Wraps libzip behind opaque handles and plain structs, turning its error codes into a Failure.
 * Open and OpenEntry return heap objects that the caller releases with Discard and Close; entries
 * are addressed by index, through StatEntry for metadata and through OpenEntry and Read for
 * contents. A Failure is written only when a call fails.
 */
#include "lib/zip/libzip_shim.h"

#include <zip.h>

namespace zipshim {

struct Archive {
  zip_t* Zip;
};

struct File {
  zip_file_t* File;
};

namespace {

Kind kindOf(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
      return Kind::Format;
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_NOENT:
    case ZIP_ER_TELL:
      return Kind::Io;
    case ZIP_ER_CRC:
      return Kind::Checksum;
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
    case ZIP_ER_COMPRESSED_DATA:
      return Kind::Damaged;
    case ZIP_ER_COMPNOTSUPP:
      return Kind::Method;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return Kind::Encrypted;
    default:
      return Kind::Other;
  }
}

void describe(zip_error_t* err, Failure& failure) {
  failure.What = kindOf(zip_error_code_zip(err));
  // Copied into a std::string because the text belongs to err, which Open finalises right
  // afterwards.
  failure.Text = zip_error_strerror(err);
}

}  // namespace

Archive* Open(const char* path, Failure& failure) {
  int code = 0;
  zip_t* z = zip_open(path, ZIP_RDONLY, &code);
  if (z == nullptr) {
    // With no archive to ask, the error object is built from the bare code.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    describe(&err, failure);
    zip_error_fini(&err);
    return nullptr;
  }
  return new Archive{z};
}

void Discard(Archive* archive) {
  // Frees the archive without writing anything back, unlike zip_close.
  zip_discard(archive->Zip);
  delete archive;
}

std::int64_t EntryCount(Archive* archive) { return zip_get_num_entries(archive->Zip, 0); }

bool StatEntry(Archive* archive, std::uint64_t index, Stat& out, Failure& failure) {
  zip_stat_t st;
  zip_stat_init(&st);
  // ZIP_FL_ENC_RAW keeps the name's bytes as stored, without conversion to UTF-8.
  if (zip_stat_index(archive->Zip, index, ZIP_FL_ENC_RAW, &st) != 0) {
    describe(zip_get_error(archive->Zip), failure);
    return false;
  }
  constexpr zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // libzip flags the fields it could fill; one missing bit refuses the entry, so no default passes
  // for a real value.
  if ((st.valid & need) != need) {
    failure = {Kind::Format, "incomplete central directory record"};
    return false;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive->Zip, index, 0, &opsys, &attributes) != 0) {
    describe(zip_get_error(archive->Zip), failure);
    return false;
  }
  // Filled only after both lookups succeed, so out is untouched on failure. The name is copied, as
  // libzip owns it.
  out.Name = st.name;
  out.Size = st.size;
  out.CompressedSize = st.comp_size;
  out.Crc32 = st.crc;
  out.Method = st.comp_method;
  out.Encrypted = st.encryption_method != ZIP_EM_NONE;
  out.CreatorSystem = opsys;
  out.ExternalAttributes = attributes;
  return true;
}

File* OpenEntry(Archive* archive, std::uint64_t index, Failure& failure) {
  zip_file_t* f = zip_fopen_index(archive->Zip, index, 0);
  if (f == nullptr) {
    describe(zip_get_error(archive->Zip), failure);
    return nullptr;
  }
  return new File{f};
}

std::int64_t Read(File* file, void* buffer, std::uint64_t size, Failure& failure) {
  zip_int64_t n = zip_fread(file->File, buffer, size);
  // Errors of an open entry are kept on the file handle, not on the archive.
  if (n < 0) describe(zip_file_get_error(file->File), failure);
  return n;
}

void Close(File* file) {
  zip_fclose(file->File);
  delete file;
}

}  // namespace zipshim
