#include "fmx/Render.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "fmx/Canvas.h"

struct TRenderAccess {
    static void PaintTree(TControl& control, TCanvas& canvas, const TPointF& origin)
    {
        if (!control.FVisible)
            return;
        const TCanvasSaveState state = canvas.SaveState();
        canvas.SetOffset(origin);
        {
            struct TPaintScope {
                TControl& Control;
                ~TPaintScope() { Control.FCanvas = nullptr; }
            } scope{control};
            control.FCanvas = &canvas;
            control.Paint();
        }
        if (control.FClipChildren)
            canvas.IntersectClipRect(control.LocalRect());
        // By index: a paint handler may change the tree.
        for (size_t i = 0; i < control.FControls.size(); ++i) {
            TControl& child = *control.FControls[i];
            PaintTree(child, canvas, {origin.X + child.FX, origin.Y + child.FY});
        }
        canvas.RestoreState(state);
    }

    static void Rendered(TControl& root) { root.FUpdateRect = TRectF(); }
};

void RenderControl(TControl& root, TBitmap& target, TAlphaColor background)
{
    target.SetSize(static_cast<int>(std::ceil(root.Width())), static_cast<int>(std::ceil(root.Height())));
    {
        TCanvas canvas(target);
        canvas.Clear(background);
        TRenderAccess::PaintTree(root, canvas, {0, 0});
    }
    TRenderAccess::Rendered(root);
}

namespace {

const uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Far beyond any picture of ours; keeps a forged header from asking for
// gigabytes.
constexpr uint64_t MaxPngPixels = uint64_t{1} << 26;

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
}

uint32_t GetU32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size)
{
    PutU32(out, static_cast<uint32_t>(size));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size)
        out.insert(out.end(), data, data + size);
    PutU32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

uint8_t Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

[[noreturn]] void Fail(const std::string& path, const char* why)
{
    throw Exception(Format("%s: %s", path.c_str(), why));
}

} // namespace

void SavePNG(const TBitmap& bitmap, const std::string& path)
{
    if (bitmap.IsEmpty())
        Fail(path, "cannot save an empty bitmap as PNG");
    const int w = bitmap.Width(), h = bitmap.Height();
    TBitmapData data;
    // Reading changes nothing, so a const bitmap may be mapped.
    if (!const_cast<TBitmap&>(bitmap).Map(TMapAccess::Read, data))
        Fail(path, "cannot read the bitmap");
    const size_t rowBytes = 4 * static_cast<size_t>(w);
    std::vector<uint8_t> raw((rowBytes + 1) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = raw.data() + (rowBytes + 1) * static_cast<size_t>(y);
        row[0] = 0; // no filter
        std::memcpy(row + 1, data.GetScanline(y), rowBytes);
    }
    const_cast<TBitmap&>(bitmap).Unmap(data);

    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) !=
        Z_OK)
        Fail(path, "cannot compress the pixels");

    std::vector<uint8_t> file(PngSignature, PngSignature + 8);
    std::vector<uint8_t> header;
    PutU32(header, static_cast<uint32_t>(w));
    PutU32(header, static_cast<uint32_t>(h));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, adaptive filters, no interlace
    PutChunk(file, "IHDR", header.data(), header.size());
    PutChunk(file, "IDAT", packed.data(), packedSize);
    PutChunk(file, "IEND", nullptr, 0);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out)
        Fail(path, "cannot write the file");
}

void LoadPNG(const std::string& path, TBitmap& bitmap)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(path, "cannot open the file");
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 8 || std::memcmp(file.data(), PngSignature, 8) != 0)
        Fail(path, "not a PNG file");

    uint32_t w = 0, h = 0;
    bool ended = false;
    std::vector<uint8_t> packed;
    for (size_t pos = 8; !ended;) {
        if (file.size() - pos < 12)
            Fail(path, "truncated PNG file");
        const uint32_t size = GetU32(&file[pos]);
        if (size > file.size() - pos - 12)
            Fail(path, "truncated PNG file");
        const uint8_t* type = &file[pos + 4];
        const uint8_t* body = type + 4;
        if (crc32(0, type, size + 4) != GetU32(body + size))
            Fail(path, "corrupt PNG chunk");
        const bool first = pos == 8;
        if (first != (std::memcmp(type, "IHDR", 4) == 0))
            Fail(path, "PNG file does not begin with its header");
        if (first) {
            if (size != 13)
                Fail(path, "corrupt PNG header");
            w = GetU32(body);
            h = GetU32(body + 4);
            if (w == 0 || h == 0 || w > INT32_MAX / 4 || h > INT32_MAX || uint64_t{w} * h > MaxPngPixels)
                Fail(path, "unsupported PNG size");
            if (body[8] != 8 || body[9] != 6 || body[10] != 0 || body[11] != 0 || body[12] != 0)
                Fail(path, "unsupported PNG: only 8-bit RGBA without interlacing is read");
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            packed.insert(packed.end(), body, body + size);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        }
        pos += size + 12;
    }

    const size_t rowBytes = 4 * static_cast<size_t>(w);
    std::vector<uint8_t> raw((rowBytes + 1) * h);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        Fail(path, "cannot decompress the pixels");
    z.next_in = packed.data();
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.avail_out == 0;
    inflateEnd(&z);
    if (!whole)
        Fail(path, "corrupt or truncated PNG pixel data");

    // Undo the row filters in place; the row above the first is zeros.
    const std::vector<uint8_t> zeros(rowBytes, 0);
    const uint8_t* prev = zeros.data();
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = raw.data() + (rowBytes + 1) * y;
        const uint8_t filter = row[0];
        uint8_t* p = row + 1;
        for (size_t i = 0; i < rowBytes; ++i) {
            const int a = i >= 4 ? p[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
            switch (filter) {
            case 0: break;
            case 1: p[i] = static_cast<uint8_t>(p[i] + a); break;
            case 2: p[i] = static_cast<uint8_t>(p[i] + b); break;
            case 3: p[i] = static_cast<uint8_t>(p[i] + (a + b) / 2); break;
            case 4: p[i] = static_cast<uint8_t>(p[i] + Paeth(a, b, c)); break;
            default: Fail(path, "corrupt PNG row filter");
            }
        }
        prev = p;
    }

    bitmap.SetSize(static_cast<int>(w), static_cast<int>(h));
    TBitmapData data;
    if (!bitmap.Map(TMapAccess::Write, data))
        Fail(path, "cannot write the bitmap");
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(data.GetScanline(static_cast<int>(y)), raw.data() + (rowBytes + 1) * y + 1, rowBytes);
    bitmap.Unmap(data);
}
