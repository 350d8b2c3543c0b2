// The GPU drawing context: an OpenGL ES 2 context made through SDL2 (in a
// window, or headless on a hidden one; with SDL's offscreen video driver
// Mesa's EGL gives a software one), its shaders, textures and the message
// that it was reset.
//
// A context draws into a framebuffer of its own, Width x Height, never into
// the window's picture, which the window's renderer owns. All drawing of a
// context happens on one thread at a time, between BeginScene and EndScene.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fmx/Bitmap.h"
#include "fmx/Types.h"
#include "rtl/Messaging.h"
#include "rtl/SysUtils.h"

struct SDL_Window;
class TContext3D;
class TMaterial;

class EContext3DException : public Exception {
public:
    using Exception::Exception;
};

// How a texture reads the 4-byte pixels it was loaded from: each row holds
// Width pixels of this format from the start of the bitmap row, so an L
// texture of a bitmap reads one byte per texel and LA two.
enum class TPixelFormat { None, RGBA, L, LA };
int PixelFormatBytes(TPixelFormat format);

struct TVector3D {
    float X = 0, Y = 0, Z = 0, W = 0;
};

// Row-major: M[row][column]; a point is a column vector, p' = M * p.
struct TMatrix3D {
    std::array<std::array<float, 4>, 4> M{};
    static TMatrix3D Identity();
};

// Pixels for the GPU. The pixels are kept in memory; the texture object is
// made from them on the context that first draws with it. A reset of that
// context loses them, as a lost GPU context loses its textures: the texture
// is then finalized until it is loaded again. Any thread.
class TTexture {
public:
    TTexture() = default;
    ~TTexture();
    TTexture(const TTexture&) = delete;
    TTexture& operator=(const TTexture&) = delete;

    int Width() const;
    int Height() const;
    TPixelFormat PixelFormat() const;
    // A new format is uploaded again at the next draw.
    void SetPixelFormat(TPixelFormat value);
    // Copies the bitmap's pixels and takes its size; the pixel format stays.
    void LoadFromBitmap(const TBitmap& bitmap);
    // No pixels: never loaded, or lost with its context.
    bool IsFinalized() const;
    // The GL texture name on its context; 0 before the first draw.
    unsigned Handle() const;

private:
    friend class TContext3D;
    int FWidth = 0;
    int FHeight = 0;
    TPixelFormat FPixelFormat = TPixelFormat::RGBA;
    std::vector<uint8_t> FBits; // rows of 4 * FWidth bytes
    bool FLoaded = false;
    TContext3D* FContext = nullptr; // where FHandle lives
    unsigned FHandle = 0;
    bool FUploaded = false; // FHandle holds FBits in FPixelFormat
};

// A bitmap that keeps the texture made from it (see
// TContext3D::BitmapToTexture).
class TTextureBitmap : public TBitmap {
public:
    TTextureBitmap() = default;
    TTextureBitmap(int width, int height)
        : TBitmap(width, height)
    {
    }
    // The kept texture; null until BitmapToTexture made it.
    TTexture* Texture() const { return FTexture.get(); }

private:
    friend class TContext3D;
    std::unique_ptr<TTexture> FTexture;
    uint64_t FTextureStamp = 0; // the bitmap's ChangeCount when the texture was loaded
};

enum class TContextShaderKind { VertexShader, PixelShader };
enum class TContextShaderArch { Undefined, GLSL };
// Float: one register (a vec4 or a float uniform); Matrix: four.
enum class TContextShaderVariableKind { Float, Vector, Matrix, Texture };

struct TContextShaderVariable {
    TContextShaderVariableKind Kind;
    int Index; // for a texture: its texture unit
    std::string Name;
    int Size; // registers
};

struct TContextShaderSource {
    TContextShaderArch Arch = TContextShaderArch::Undefined;
    std::string Code;
    std::vector<TContextShaderVariable> Variables;
};

// A registered shader: its name, kind and text per architecture. A variable
// named N is the uniform _N of the text.
class TContextShader {
public:
    const std::string& Name() const { return FName; }
    TContextShaderKind Kind() const { return FKind; }
    // The source for the architecture, or null.
    const TContextShaderSource* Source(TContextShaderArch arch) const;
    const TContextShaderVariable* FindVariable(const std::string& name) const;

private:
    friend class TShaderManager;
    std::string FName;
    TContextShaderKind FKind = TContextShaderKind::VertexShader;
    std::vector<TContextShaderSource> FSources;
};

// Shaders by name, for the life of the process. Registering a name again
// with the same kind and texts gives the shader registered first; with
// other texts it raises EContext3DException, so two shaders can never share
// one name and one of them silently run in place of the other.
class TShaderManager {
public:
    static TContextShader* RegisterShaderFromData(const std::string& Name, TContextShaderKind Kind,
                                                  const std::string& OriginalSource,
                                                  std::vector<TContextShaderSource> Sources);
    static TContextShader* GetShader(const std::string& Name);
};

// Sent by a context, as Sender, after it was reset: its textures are lost.
class TContextResetMessage : public TMessageBase { };

// A listener of TContextResetMessage for the life of this object.
class TContextResetListener {
public:
    explicit TContextResetListener(std::function<void()> onReset)
        : FId(TMessageManager::DefaultManager().SubscribeToMessage<TContextResetMessage>(
              [onReset = std::move(onReset)](TObject*, const TMessageBase&) { onReset(); }))
    {
    }
    ~TContextResetListener() { TMessageManager::DefaultManager().Unsubscribe<TContextResetMessage>(FId); }
    TContextResetListener(const TContextResetListener&) = delete;
    TContextResetListener& operator=(const TContextResetListener&) = delete;
    // The subscription number.
    int Id() const { return FId; }

private:
    int FId;
};

class TContext3D : public TObject {
public:
    ~TContext3D() override;
    TContext3D(const TContext3D&) = delete;
    TContext3D& operator=(const TContext3D&) = delete;

    // The texture kept with the bitmap (a TTextureBitmap), made on first use
    // and loaded again when the bitmap changed since, or when a reset lost
    // it. The same texture object is kept, with its pixel format. Null for an
    // empty bitmap; raises EContext3DException for a bitmap of another class.
    static TTexture* BitmapToTexture(TBitmap* bitmap);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    std::string RendererName() const { return FRendererName; }

    void BeginScene();
    void EndScene();
    void Clear(TAlphaColor color);
    // Draws the rectangle (in pixels, y down) with the material, the texture
    // coordinates running from (0, 0) at its top left to (1, 1). The material
    // sets its shaders and variables; the context sets "MVPMatrix".
    void FillRect(const TRectF& rect, TMaterial& material, float opacity);
    float CurrentOpacity() const { return FCurrentOpacity; }

    // For materials, while they are applied.
    void SetShaders(TContextShader* vertexShader, TContextShader* pixelShader);
    void SetShaderVariable(const std::string& name, const std::vector<TVector3D>& data);
    void SetShaderVariable(const std::string& name, const TMatrix3D& matrix);
    void SetShaderVariable(const std::string& name, TTexture* texture);

    // The framebuffer's pixels, top row first.
    void CopyToBitmap(TBitmap& dest);

    // The GL context is lost and made again: every GL object of it goes,
    // textures drawn here are finalized, and TContextResetMessage is sent.
    void Reset();

private:
    friend class TContextManager;
    friend class TTexture;
    TContext3D(SDL_Window* window, bool ownsWindow, int width, int height);
    void CreateGL();
    void DestroyGL();
    void MakeCurrent();
    void ReleaseCurrent();
    void CheckError(const char* what);
    unsigned TextureHandle(TTexture* texture);
    unsigned ProgramFor(TContextShader* vs, TContextShader* ps);
    const TContextShaderVariable* DeclaredVariable(const std::string& name) const;
    int UniformLocation(const std::string& name, unsigned* type) const;

    struct TProgram {
        unsigned Handle = 0;
        std::map<std::string, std::pair<int, unsigned>> Uniforms; // _name -> location, GL type
    };

    SDL_Window* FWindow;
    bool FOwnsWindow;
    void* FGLContext = nullptr;
    int FWidth, FHeight;
    std::string FRendererName;
    unsigned FFramebuffer = 0;
    unsigned FColorTexture = 0;
    std::map<std::pair<TContextShader*, TContextShader*>, TProgram> FPrograms;
    TContextShader* FVertexShader = nullptr;
    TContextShader* FPixelShader = nullptr;
    const TProgram* FProgram = nullptr;
    float FCurrentOpacity = 1;
    bool FInScene = false;
};

class TContextManager {
public:
    // A context on the window (made with SDL_WINDOW_OPENGL), drawing into a
    // framebuffer of the given size. Raises EContext3DException with SDL's or
    // GL's reason when no OpenGL ES 2 context can be made. The context must
    // go before the window.
    static std::unique_ptr<TContext3D> CreateFromWindow(SDL_Window* window, int width, int height);
    // A headless context on a hidden window of its own.
    static std::unique_ptr<TContext3D> CreateOffscreen(int width, int height);
};
