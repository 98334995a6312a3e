#include "core/utility/image.h"
#include "core/utility/inline_singleton.h"

#include "common/message_capture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <png.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

namespace {

/// Packed rows of a PNG in the file's own layout, written with libpng as another program would write them.
struct RawPng
{
    RawPng(png_uint_32 w, png_uint_32 h, int type, int depth, std::vector<std::vector<unsigned char>> data,
        std::optional<png_uint_16> transparent = std::nullopt)
        : width(w)
        , height(h)
        , colorType(type)
        , bitDepth(depth)
        , rows(std::move(data))
        , transparentGray(transparent)
    { }

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colorType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    std::vector<std::vector<unsigned char>> rows;
    std::optional<png_uint_16> transparentGray;
    bool interlaced = false;
};

void writeRawPng(const QByteArray& path, const RawPng& raw)
{
    std::FILE* file = std::fopen(path.constData(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, raw.width, raw.height, raw.bitDepth, raw.colorType,
        raw.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    if (raw.transparentGray) {
        png_color_16 color {};
        color.gray = *raw.transparentGray;
        png_set_tRNS(png, info, nullptr, 0, &color);
    }
    png_write_info(png, info);
    const int passes = raw.interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (const auto& row : raw.rows)
            png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

QByteArray readBytes(const QByteArray& path)
{
    QFile file(QString::fromLocal8Bit(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

void writeBytes(const QByteArray& path, const QByteArray& bytes)
{
    QFile file(QString::fromLocal8Bit(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

std::uint32_t crc32(const char* data, std::size_t length)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(QByteArray& bytes, int offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

bool pixelCountMatches(const Image& image)
{
    return image.m_Width >= 0 && image.m_Height >= 0
        && image.m_Pixels.size() == std::size_t(image.m_Width) * std::size_t(image.m_Height);
}

/// Reading `file` gives a 0 × 0 image and exactly one critical message, which names the file after `text`.
void expectEmptyWithOneCritical(const QByteArray& file, const char* text)
{
    MessageCapture capture;
    const Image image(file);
    EXPECT_EQ(image.m_Width, 0);
    EXPECT_EQ(image.m_Height, 0);
    EXPECT_TRUE(image.m_Pixels.empty());
    const auto criticals = capture.texts(QtCriticalMsg);
    ASSERT_EQ(criticals.size(), 1u);
    EXPECT_TRUE(criticals[0].startsWith(QString::fromUtf8(text))) << criticals[0].toStdString();
    EXPECT_TRUE(criticals[0].contains(QString::fromLocal8Bit(file))) << criticals[0].toStdString();
}

class ImageTest : public ::testing::Test
{
protected:
    QByteArray path(const char* name) const { return QDir(m_dir.path()).filePath(name).toLocal8Bit(); }

    QTemporaryDir m_dir;
};

Image patternImage(int width, int height)
{
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.m_Pixels[x + width * y] = Color32(
                std::uint8_t(x * 40), std::uint8_t(y * 50), std::uint8_t(x * y), std::uint8_t(255 - x * 20 - y));
    return image;
}

TEST_F(ImageTest, NewImagesAreTransparentBlack)
{
    const Image image(3, 2);
    EXPECT_EQ(image.m_Width, 3);
    EXPECT_EQ(image.m_Height, 2);
    ASSERT_EQ(image.m_Pixels.size(), 6u);
    EXPECT_TRUE(std::all_of(
        image.m_Pixels.begin(), image.m_Pixels.end(), [](const Color32& c) { return c == Color32(0, 0, 0, 0); }));
    EXPECT_TRUE(pixelCountMatches(Image(-2, 5)));
}

TEST_F(ImageTest, SavedImagesReadBackWithEveryPixelAndAlpha)
{
    const Image image = patternImage(5, 3);
    ASSERT_TRUE(image.save(path("pattern.png")));
    const Image back(path("pattern.png"));
    EXPECT_EQ(back.m_Width, 5);
    EXPECT_EQ(back.m_Height, 3);
    EXPECT_EQ(back.m_Pixels, image.m_Pixels);

    // Saving again replaces the picture as a whole.
    ASSERT_TRUE(patternImage(2, 2).save(path("pattern.png")));
    EXPECT_EQ(Image(path("pattern.png")).m_Pixels, patternImage(2, 2).m_Pixels);
}

TEST_F(ImageTest, OtherPixelFormatsReadAsRgba)
{
    struct Case
    {
        const char* name;
        RawPng raw;
        std::vector<Color32> expected;
    };
    const std::vector<Case> cases {
        { "rgb", { 2, 1, PNG_COLOR_TYPE_RGB, 8, { { 10, 20, 30, 40, 50, 60 } } },
            { Color32(10, 20, 30, 255), Color32(40, 50, 60, 255) } },
        { "grey with tRNS", { 3, 1, PNG_COLOR_TYPE_GRAY, 8, { { 7, 100, 7 } }, png_uint_16(7) },
            { Color32(7, 7, 7, 0), Color32(100, 100, 100, 255), Color32(7, 7, 7, 0) } },
        { "16-bit rgb", { 1, 1, PNG_COLOR_TYPE_RGB, 16, { { 0x12, 0x34, 0xab, 0xcd, 0xff, 0xff } } },
            { Color32(0x12, 0xab, 0xff, 255) } },
        { "1-bit grey", { 3, 2, PNG_COLOR_TYPE_GRAY, 1, { { 0xa0 }, { 0x40 } } },
            { Color32(255, 255, 255, 255), Color32(0, 0, 0, 255), Color32(255, 255, 255, 255), Color32(0, 0, 0, 255),
                Color32(255, 255, 255, 255), Color32(0, 0, 0, 255) } },
        { "grey and alpha", { 1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, { { 90, 33 } } }, { Color32(90, 90, 90, 33) } },
    };
    for (const Case& c : cases) {
        writeRawPng(path("format.png"), c.raw);
        const Image image(path("format.png"));
        EXPECT_EQ(image.m_Width, int(c.raw.width)) << c.name;
        EXPECT_EQ(image.m_Height, int(c.raw.height)) << c.name;
        EXPECT_EQ(image.m_Pixels, c.expected) << c.name;
    }
}

TEST_F(ImageTest, InterlacedFilesReadInRowOrder)
{
    RawPng raw { 9, 9, PNG_COLOR_TYPE_RGB, 8, {} };
    raw.interlaced = true;
    std::vector<Color32> expected;
    for (unsigned y = 0; y < 9; ++y) {
        std::vector<unsigned char> row;
        for (unsigned x = 0; x < 9; ++x) {
            row.insert(row.end(), { std::uint8_t(x * 20), std::uint8_t(y * 20), std::uint8_t(x + y) });
            expected.emplace_back(std::uint8_t(x * 20), std::uint8_t(y * 20), std::uint8_t(x + y), 255);
        }
        raw.rows.push_back(row);
    }
    writeRawPng(path("interlaced.png"), raw);
    EXPECT_EQ(Image(path("interlaced.png")).m_Pixels, expected);
}

TEST_F(ImageTest, MissingFileGivesAnEmptyImageAndOneCriticalMessage)
{
    expectEmptyWithOneCritical(path("missing.png"), "Could not open file");
}

TEST_F(ImageTest, AHeaderBeyondThe32BitPixelCountIsRefusedBeforeAllocating)
{
    ASSERT_TRUE(patternImage(2, 2).save(path("small.png")));
    QByteArray bytes = readBytes(path("small.png"));
    // The IHDR chunk follows the 8-byte signature: length, "IHDR", width, height, ..., CRC over type and data.
    ASSERT_EQ(bytes.mid(12, 4), QByteArray("IHDR"));
    putBigEndian(bytes, 16, 50000);
    putBigEndian(bytes, 20, 50000);
    putBigEndian(bytes, 29, crc32(bytes.constData() + 12, 17));
    writeBytes(path("huge.png"), bytes);

    expectEmptyWithOneCritical(path("huge.png"), "Error while reading file");
}

TEST_F(ImageTest, AHeaderThatAnnouncesMorePixelsThanTheFileCanHoldIsRefusedBeforeAllocating)
{
    ASSERT_TRUE(patternImage(2, 2).save(path("small.png")));
    QByteArray bytes = readBytes(path("small.png"));
    // 20000 x 20000 pixels, 1.6 GB of RGBA, inside the 32-bit pixel count: deflate makes at most 1032 bytes of one,
    // and the file has a hundred.
    for (const auto& [width, height] : { std::pair(20000u, 20000u), std::pair(1000000u, 400u) }) {
        putBigEndian(bytes, 16, width);
        putBigEndian(bytes, 20, height);
        putBigEndian(bytes, 29, crc32(bytes.constData() + 12, 17));
        writeBytes(path("bomb.png"), bytes);
        MessageCapture capture;
        EXPECT_TRUE(Image(path("bomb.png")).m_Pixels.empty());
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Error while reading file %1: it announces more pixels than its %2 "
                                                  "bytes can hold.")
                                       .arg(QString::fromLocal8Bit(path("bomb.png")))
                                       .arg(bytes.size()) });
    }
}

TEST_F(ImageTest, WhatIsNoRegularFileIsRefusedByItsKindWithoutWaiting)
{
    const QByteArray fifo = path("pipe.png");
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(QString::fromLocal8Bit(path("folder.png"))));
    for (const auto& [file, cause] : { std::pair(fifo, "it is a FIFO, not a regular file."),
             std::pair(QByteArray("/dev/zero"), "it is a device, not a regular file."),
             std::pair(path("folder.png"), "it is a folder.") }) {
        MessageCapture capture;
        EXPECT_TRUE(Image(file).m_Pixels.empty());
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Could not open file %1: %2")
                                       .arg(QString::fromLocal8Bit(file), QString::fromLatin1(cause)) });
    }
}

TEST_F(ImageTest, DamagedFilesGiveEmptyImagesWithoutHarm)
{
    ASSERT_TRUE(patternImage(4, 3).save(path("whole.png")));
    const QByteArray whole = readBytes(path("whole.png"));
    MessageCapture capture;
    for (int length = 0; length < whole.size(); ++length) {
        writeBytes(path("cut.png"), whole.left(length));
        const Image image(path("cut.png"));
        EXPECT_TRUE(pixelCountMatches(image)) << length;
        // The file's last chunk (IEND) is read after the rows; cuts before it lose the picture.
        if (length < whole.size() - 12) {
            EXPECT_EQ(image.m_Width, 0) << length;
        }
    }
    EXPECT_TRUE(capture.contains(
        QtCriticalMsg, QString("Error while reading file  \"%1\" !").arg(QString::fromLocal8Bit(path("cut.png")))));
    for (int offset = 0; offset < whole.size(); ++offset) {
        QByteArray flipped = whole;
        flipped[offset] = static_cast<char>(flipped[offset] ^ 0x5a);
        writeBytes(path("flipped.png"), flipped);
        EXPECT_TRUE(pixelCountMatches(Image(path("flipped.png")))) << offset;
    }
}

TEST_F(ImageTest, SavingReportsFailures)
{
    MessageCapture capture;
    EXPECT_FALSE(patternImage(2, 2).save(path("no/such/folder/out.png")));
    EXPECT_FALSE(Image(0, 0).save(path("empty.png")));
    EXPECT_FALSE(QFile::exists(QString::fromLocal8Bit(path("empty.png"))));
    const auto criticals = capture.texts(QtCriticalMsg);
    ASSERT_EQ(criticals.size(), 2u);
    EXPECT_TRUE(criticals[0].contains("for writing!")) << criticals[0].toStdString();
    EXPECT_TRUE(criticals[1].contains("empty.png")) << criticals[1].toStdString();
}

Image::FontManager& fonts()
{
    return InlineSingleton<Image::FontManager>::Instance();
}

TEST(ImageText, FontHeightFollowsTheSize)
{
    ASSERT_TRUE(fonts().isLoaded());
    for (const auto& [size, height] : { std::pair { 14, 18 }, std::pair { 11, 14 }, std::pair { 10, 13 } }) {
        fonts().setFontSize(size);
        EXPECT_EQ(fonts().getFontHeight(), height) << size;
    }
    fonts().setFontSize(14);
}

/// Columns that hold a pixel other than `background`, first and last; (-1, -1) for none.
std::pair<int, int> inkedColumns(const Image& image, const Color32& background)
{
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.m_Width; ++x)
        for (int y = 0; y < image.m_Height; ++y)
            if (image.m_Pixels[x + image.m_Width * y] != background) {
                first = first < 0 ? x : first;
                last = x;
            }
    return { first, last };
}

TEST(ImageText, OpaqueInkCoversExactlyAndLeavesUncoveredBytes)
{
    fonts().setFontSize(14);
    const Color32 background(12, 34, 56, 78);
    const Color32 ink(200, 100, 51, 255);
    Image image(60, 24);
    std::fill(image.m_Pixels.begin(), image.m_Pixels.end(), background);
    image.drawText(2, 18, QStringLiteral("HI|"), ink);

    int covered = 0;
    int untouched = 0;
    for (const Color32& pixel : image.m_Pixels) {
        covered += pixel == ink;
        untouched += pixel == background;
    }
    EXPECT_GT(covered, 20); // the stems of H, I and | are fully covered
    EXPECT_GT(untouched, 60 * 24 / 2);
    // Every other pixel is a blend: between the two colours in each component.
    for (const Color32& pixel : image.m_Pixels) {
        EXPECT_GE(pixel.red(), background.red());
        EXPECT_LE(pixel.red(), ink.red());
        EXPECT_GE(pixel.alpha(), background.alpha());
    }
}

/// One glyph rendered here with FreeType from the library's font resource: the coverage that drawText blends by.
struct ReferenceGlyph
{
    int left = 0;
    int top = 0;
    int width = 0;
    int rows = 0;
    std::vector<unsigned char> coverage; // row by row, width bytes each
};

ReferenceGlyph renderReference(char16_t character, int size)
{
    ReferenceGlyph glyph;
    QFile font(QStringLiteral(":/font_resources/Roboto-Regular.ttf"));
    EXPECT_TRUE(font.open(QIODevice::ReadOnly));
    const QByteArray bytes = font.readAll();
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(
        FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.constData()), bytes.size(), 0, &face), 0);
    FT_Set_Char_Size(face, 0, size * 64, 96, 96);
    FT_Load_Glyph(face, FT_Get_Char_Index(face, character), FT_LOAD_DEFAULT);
    FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    glyph.left = face->glyph->bitmap_left;
    glyph.top = face->glyph->bitmap_top;
    glyph.width = int(bitmap.width);
    glyph.rows = int(bitmap.rows);
    for (int j = 0; j < glyph.rows; ++j)
        for (int k = 0; k < glyph.width; ++k)
            glyph.coverage.push_back(bitmap.buffer[j * bitmap.pitch + k]);
    FT_Done_FreeType(library);
    return glyph;
}

TEST(ImageText, CoverageBlendsInkOverEveryBackgroundByte)
{
    fonts().setFontSize(11);
    const ReferenceGlyph glyph = renderReference(u'H', 11);
    ASSERT_GT(glyph.width, 2);
    const Color32 ink(200, 100, 51, 255);
    const int x = 10;
    const int y = 20;
    Image image(40, 30);
    // Backgrounds run through many byte values, so a lossy float round trip would show.
    for (std::size_t i = 0; i < image.m_Pixels.size(); ++i)
        image.m_Pixels[i]
            = Color32(std::uint8_t(i * 7), std::uint8_t(i * 13 + 1), std::uint8_t(255 - i), std::uint8_t(i * 3));
    const std::vector<Color32> before = image.m_Pixels;
    image.drawText(x, y, QStringLiteral("H"), ink);

    int full = 0;
    int empty = 0;
    for (int j = 0; j < glyph.rows; ++j)
        for (int k = 0; k < glyph.width; ++k) {
            const std::size_t index = std::size_t(x + glyph.left + k + image.m_Width * (y - glyph.top + j));
            const unsigned char coverage = glyph.coverage[std::size_t(j * glyph.width + k)];
            if (coverage == 255) {
                EXPECT_EQ(image.m_Pixels[index], ink) << k << "," << j;
                ++full;
            } else if (coverage == 0) {
                EXPECT_EQ(image.m_Pixels[index], before[index]) << k << "," << j;
                ++empty;
            }
        }
    EXPECT_GT(full, 10);
    EXPECT_GT(empty, 10);
    fonts().setFontSize(14);
}

TEST(ImageText, PlacementAtTheEdges)
{
    fonts().setFontSize(14);
    const Color32 white(255, 255, 255, 255);
    auto draw = [&](int x, const QString& text, int width = 80) {
        Image image(width, 24);
        image.drawText(x, 18, text, white);
        return image;
    };
    const auto inside = inkedColumns(draw(10, "H"), Color32());
    ASSERT_GE(inside.first, 10);
    // Started left of the image, the first glyph is moved right into column 0 with its full width.
    const auto moved = inkedColumns(draw(-5, "H"), Color32());
    EXPECT_EQ(moved.first, 0);
    EXPECT_EQ(moved.second - moved.first, inside.second - inside.first);
    // The following glyphs keep the unmoved pen: the second H ends where it would from x = −5.
    const auto pair = inkedColumns(draw(10, "HH"), Color32());
    const auto shiftedPair = inkedColumns(draw(-5, "HH"), Color32());
    EXPECT_EQ(shiftedPair.second, pair.second - 15);
    // Past the right edge every glyph lands in the last column.
    const auto beyond = inkedColumns(draw(200, "HH"), Color32());
    EXPECT_EQ(beyond.first, 79);
    EXPECT_EQ(beyond.second, 79);

    EXPECT_EQ(inkedColumns(draw(10, QString()), Color32()), std::make_pair(-1, -1));
    // A character the font lacks draws its missing-glyph shape.
    EXPECT_NE(inkedColumns(draw(10, QString(QChar(0xe000))), Color32()), std::make_pair(-1, -1));

    for (const auto& [w, h] : { std::pair { 0, 10 }, std::pair { 10, 0 }, std::pair { 0, 0 } }) {
        Image empty(w, h);
        empty.drawText(0, 5, QStringLiteral("Text"), white);
        EXPECT_TRUE(pixelCountMatches(empty));
    }
}

} // namespace
