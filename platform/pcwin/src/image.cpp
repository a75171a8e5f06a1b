// CImage: BMP in, JPEG or BMP out.
#include <pcwin/image.h>
#include <pcwin/services.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <unistd.h>

namespace pcwin
{

namespace
{

// Resolution written into both JPEG and BMP output.
constexpr int kDotsPerInch = 96;

size_t stride_of(int width)
{
    // Rows of 3-byte pixels padded to a multiple of four bytes: width 5 needs 15 bytes, giving 16.
    return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
}

// Little-endian reads and writes, as BMP headers store their fields.
uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The extension with its dot, lower-cased, e.g. ".JPG" gives ".jpg"; empty when there is no dot or
// the last dot lies in a directory name, as in "a.d/file".
std::string lower_extension(const std::string &path)
{
    size_t dot = path.find_last_of('.');
    size_t sep = path.find_last_of("\\/");
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep))
        return "";
    std::string ext = path.substr(dot);
    for (auto &c : ext)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Writes data to the mapped path through a temporary name and renames it,
// so a failed write leaves no half file.
HRESULT write_whole(const std::string &winpath, const std::vector<uint8_t> &data)
{
    const std::string local = MapWindowsPath(winpath);
    // Empty data fails too, so a failed JPEG encode saves nothing.
    if (local.empty() || data.empty())
        return E_FAIL;
    const std::string tmp = local + ".part";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return E_FAIL;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose runs even after a short write, so the file is always closed before the rename or
    // unlink.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), local.c_str()) != 0) {
        unlink(tmp.c_str());
        return E_FAIL;
    }
    return S_OK;
}

struct JpegError {
    // mgr must stay the first member: on_jpeg_error casts the library's error pointer back to
    // JpegError.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void on_jpeg_error(j_common_ptr cinfo)
{
    // Jumps back to EncodeJpeg's setjmp instead of returning into the library after a fatal error.
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

} // namespace

BOOL CImage::Create(int width, int height, int bpp)
{
    // Destroy first, so a refused size leaves the image empty. Only 24 bits per pixel are
    // accepted, and the pixels start zeroed.
    Destroy();
    if (width <= 0 || height <= 0 || bpp != 24 || width > 65500 || height > 65500)
        return FALSE;
    width_ = width;
    height_ = height;
    pitch_ = stride_of(width);
    bits_.assign(pitch_ * static_cast<size_t>(height), 0);
    return TRUE;
}

void CImage::Destroy()
{
    width_ = height_ = 0;
    pitch_ = 0;
    bits_.clear();
}

HRESULT CImage::Load(const std::string &path)
{
    Destroy();
    const std::string local = MapWindowsPath(path);
    FILE *f = local.empty() ? nullptr : fopen(local.c_str(), "rb");
    if (!f)
        return E_FAIL;
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        file.insert(file.end(), buf, buf + n);
    fclose(f);

    // The fixed BMP header is 54 bytes. Fields read: pixel offset at 10, info header size at 14,
    // width 18, height 22, bits per pixel 28, compression 30, which must be zero.
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M')
        return E_FAIL;
    const uint32_t offset = le32(&file[10]);
    const uint32_t headerSize = le32(&file[14]);
    const auto w = static_cast<int32_t>(le32(&file[18]));
    const auto h = static_cast<int32_t>(le32(&file[22]));
    if (headerSize < 40 || le16(&file[28]) != 24 || le32(&file[30]) != 0 || w <= 0 || h == 0 ||
        h == INT32_MIN)
        return E_FAIL;
    // A negative height means rows stored top-first; INT32_MIN is refused above since it cannot be
    // negated.
    const int rows = h < 0 ? -h : h;
    const size_t stride = stride_of(w);
    // Dividing instead of multiplying keeps the size check from overflowing.
    if (offset > file.size() || (file.size() - offset) / stride < static_cast<size_t>(rows))
        return E_FAIL;
    if (!Create(w, rows, 24))
        return E_FAIL;
    for (int y = 0; y < rows; y++) {
        // A positive height stores the bottom row first.
        const int from = h > 0 ? rows - 1 - y : y;
        // Only the w*3 pixel bytes of a row are copied; the padding in bits_ stays zero.
        memcpy(bits_.data() + pitch_ * static_cast<size_t>(y),
               file.data() + offset + stride * static_cast<size_t>(from),
               static_cast<size_t>(w) * 3);
    }
    return S_OK;
}

std::vector<uint8_t> CImage::EncodeJpeg(int quality) const
{
    if (IsNull())
        return {};
    jpeg_compress_struct cinfo{};
    JpegError err{};
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    // Reached again through longjmp on any library error, freeing what the encoder and memory
    // destination hold.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(out);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width_);
    cinfo.image_height = static_cast<JDIMENSION>(height_);
    cinfo.input_components = 3;
    // bits_ holds pixels in BMP order, blue first.
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.write_JFIF_header = TRUE;
    cinfo.density_unit = 1; // dots per inch
    cinfo.X_density = kDotsPerInch;
    cinfo.Y_density = kDotsPerInch;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // bits_ keeps the top row first, the order the encoder takes scanlines.
        JSAMPROW row = const_cast<uint8_t *>(bits_.data() + pitch_ * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> jpeg(out, out + outSize);
    jpeg_destroy_compress(&cinfo);
    free(out);
    return jpeg;
}

HRESULT CImage::Save(const std::string &path) const
{
    if (IsNull())
        return E_FAIL;
    const std::string ext = lower_extension(path);
    // The extension picks the format; unknown ones fail.
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif")
        return write_whole(path, EncodeJpeg());
    if (ext != ".bmp")
        return E_FAIL;
    // 96 dots per inch in pixels per metre.
    constexpr uint32_t kPelsPerMetre = 3780;
    const size_t image = pitch_ * static_cast<size_t>(height_);
    std::vector<uint8_t> bmp(54 + image, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(&bmp[2], static_cast<uint32_t>(bmp.size()));
    put32(&bmp[10], 54);
    put32(&bmp[14], 40);
    put32(&bmp[18], static_cast<uint32_t>(width_));
    put32(&bmp[22], static_cast<uint32_t>(height_));
    bmp[26] = 1;
    bmp[28] = 24;
    put32(&bmp[34], static_cast<uint32_t>(image));
    put32(&bmp[38], kPelsPerMetre);
    put32(&bmp[42], kPelsPerMetre);
    // A positive height in the header means bottom row first, so rows are written from the last.
    for (int y = 0; y < height_; y++)
        memcpy(&bmp[54 + pitch_ * static_cast<size_t>(y)],
               bits_.data() + pitch_ * static_cast<size_t>(height_ - 1 - y), pitch_);
    return write_whole(path, bmp);
}

} // namespace pcwin
