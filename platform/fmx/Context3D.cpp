/*
 * Runs an OpenGL ES 2.0 context through SDL that draws into a colour texture attached to its own
 * framebuffer. A TTexture keeps CPU-side pixels loaded from a bitmap on any thread. TextureHandle
 * uploads them on the context's thread, and a per-context table guarded by TextureLock records
 * which textures live on which context and which GL names wait for deletion at the next
 * MakeCurrent. Shaders are registered once by name in a process-wide map, and each context links
 * vertex and pixel pairs into programs cached with their uniform locations. A frame runs
 * BeginScene, then Clear or FillRect (whose material must call SetShaders), then EndScene;
 * CopyToBitmap reads the result back.
 */
#include "fmx/Context3D.h"

#include <GLES2/gl2.h>
#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "fmx/Materials.h"

namespace {

// Guards every texture's fields and which context holds which texture
// object: textures are loaded on any thread and drawn on the context's.
std::mutex& TextureLock()
{
    static std::mutex lock;
    return lock;
}

// A texture's destructor makes no GL call, so its name waits in Dead for the context's next
// MakeCurrent. Live lets the context clear its textures' handles when it goes or resets.
struct TContextTextures {
    std::set<TTexture*> Live;
    std::vector<unsigned> Dead; // names of freed textures, deleted at the next current
};

std::map<const TContext3D*, TContextTextures>& ContextTextures()
{
    // Keyed by context address. The entry is made at the end of the constructor and erased in the
    // destructor.
    static std::map<const TContext3D*, TContextTextures> map;
    return map;
}

std::string SDLError(const std::string& what) { return what + ": " + SDL_GetError(); }

// The GL attributes are process-wide: set them for one context, then put
// back what others (the window's renderer) had.
class TESAttributes {
public:
    // Saves the three attributes, then asks for an ES 2.0 context; the destructor puts the saved
    // values back at the end of the scope.
    TESAttributes()
    {
        SDL_GL_GetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, &FProfile);
        SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &FMajor);
        SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &FMinor);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    }
    ~TESAttributes()
    {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, FProfile);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, FMajor);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, FMinor);
    }

private:
    int FProfile = 0, FMajor = 0, FMinor = 0;
};

// Every format other than L and LA uploads as RGBA.
GLenum GLFormat(TPixelFormat format)
{
    switch (format) {
    case TPixelFormat::L:
        return GL_LUMINANCE;
    case TPixelFormat::LA:
        return GL_LUMINANCE_ALPHA;
    default:
        return GL_RGBA;
    }
}

std::string ShaderLog(GLuint shader)
{
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // Sized at least one character so data() is writable even for an empty log. Returning through
    // c_str() drops the terminating NUL.
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    return log.c_str();
}

GLuint CompileShader(const TContextShader& shader)
{
    // Only the GLSL text is compiled; other architectures' sources are ignored here.
    const TContextShaderSource* source = shader.Source(TContextShaderArch::GLSL);
    if (!source)
        throw EContext3DException("Shader " + shader.Name() + " has no GLSL text");
    const GLuint handle =
        glCreateShader(shader.Kind() == TContextShaderKind::VertexShader ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    const char* text = source->Code.c_str();
    glShaderSource(handle, 1, &text, nullptr);
    glCompileShader(handle);
    GLint ok = 0;
    glGetShaderiv(handle, GL_COMPILE_STATUS, &ok);
    // The failed shader is deleted before throwing, so no GL name is left behind.
    if (!ok) {
        const std::string log = ShaderLog(handle);
        glDeleteShader(handle);
        throw EContext3DException("Shader " + shader.Name() + " does not compile: " + log);
    }
    return handle;
}

// Bound by name before linking in ProgramFor and used by FillRect's vertex pointers, so the two
// must agree.
constexpr GLuint PositionAttribute = 0;
constexpr GLuint TexCoordAttribute = 1;

} // namespace

// Bytes per texel; 0 for any format not listed.
int PixelFormatBytes(TPixelFormat format)
{
    switch (format) {
    case TPixelFormat::L:
        return 1;
    case TPixelFormat::LA:
        return 2;
    case TPixelFormat::RGBA:
        return 4;
    default:
        return 0;
    }
}

TMatrix3D TMatrix3D::Identity()
{
    TMatrix3D m;
    for (int i = 0; i < 4; ++i)
        m.M[i][i] = 1;
    return m;
}

// Textures -----------------------------------------------------------------

TTexture::~TTexture()
{
    // A texture attached to no context has nothing to release. Otherwise it leaves its context's
    // live set, and its GL name is queued for that context to delete.
    std::lock_guard lock(TextureLock());
    if (FContext) {
        auto& entry = ContextTextures()[FContext];
        entry.Live.erase(this);
        if (FHandle)
            entry.Dead.push_back(FHandle);
    }
}

int TTexture::Width() const
{
    // Every field read takes the lock, because LoadFromBitmap may write on another thread.
    std::lock_guard lock(TextureLock());
    return FWidth;
}

int TTexture::Height() const
{
    std::lock_guard lock(TextureLock());
    return FHeight;
}

TPixelFormat TTexture::PixelFormat() const
{
    std::lock_guard lock(TextureLock());
    return FPixelFormat;
}

void TTexture::SetPixelFormat(TPixelFormat value)
{
    std::lock_guard lock(TextureLock());
    // The pixels stay as they are; only a new upload in the new format is needed.
    if (value != FPixelFormat) {
        FPixelFormat = value;
        FUploaded = false;
    }
}

void TTexture::LoadFromBitmap(const TBitmap& bitmap)
{
    // Rows are copied tightly packed (4 * Width bytes each), dropping any pitch padding. The copy
    // runs before the lock is taken. An empty bitmap fails to map and yields an empty, zero-sized
    // buffer.
    std::vector<uint8_t> bits(static_cast<size_t>(bitmap.Width()) * 4 * static_cast<size_t>(bitmap.Height()));
    TBitmapData data;
    if (const_cast<TBitmap&>(bitmap).Map(TMapAccess::Read, data)) {
        const size_t row = static_cast<size_t>(data.Width) * 4;
        for (int y = 0; y < data.Height; ++y)
            std::memcpy(bits.data() + row * static_cast<size_t>(y), data.GetScanline(y), row);
        const_cast<TBitmap&>(bitmap).Unmap(data);
    }
    std::lock_guard lock(TextureLock());
    FWidth = bitmap.Width();
    FHeight = bitmap.Height();
    FBits = std::move(bits);
    FLoaded = true;
    FUploaded = false;
}

// True before the first LoadFromBitmap and again after a context's Reset clears the pixels.
bool TTexture::IsFinalized() const
{
    std::lock_guard lock(TextureLock());
    return !FLoaded;
}

unsigned TTexture::Handle() const
{
    std::lock_guard lock(TextureLock());
    return FHandle;
}

// Shaders ------------------------------------------------------------------

const TContextShaderSource* TContextShader::Source(TContextShaderArch arch) const
{
    for (const TContextShaderSource& s : FSources)
        if (s.Arch == arch)
            return &s;
    return nullptr;
}

// Searches every architecture's declarations and returns the first variable with the name.
const TContextShaderVariable* TContextShader::FindVariable(const std::string& name) const
{
    for (const TContextShaderSource& s : FSources)
        for (const TContextShaderVariable& v : s.Variables)
            if (v.Name == name)
                return &v;
    return nullptr;
}

namespace {

std::mutex& ShaderLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, std::unique_ptr<TContextShader>>& Shaders()
{
    static std::map<std::string, std::unique_ptr<TContextShader>> shaders;
    return shaders;
}

// Order-sensitive: the same sources listed in another order count as different.
bool SameSources(const std::vector<TContextShaderSource>& a, const std::vector<TContextShaderSource>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Arch != b[i].Arch || a[i].Code != b[i].Code || a[i].Variables.size() != b[i].Variables.size())
            return false;
        for (size_t j = 0; j < a[i].Variables.size(); ++j) {
            const auto& x = a[i].Variables[j];
            const auto& y = b[i].Variables[j];
            if (x.Kind != y.Kind || x.Index != y.Index || x.Name != y.Name || x.Size != y.Size)
                return false;
        }
    }
    return true;
}

} // namespace

TContextShader* TShaderManager::RegisterShaderFromData(const std::string& Name, TContextShaderKind Kind,
                                                       const std::string& /*OriginalSource*/,
                                                       std::vector<TContextShaderSource> Sources)
{
    std::lock_guard lock(ShaderLock());
    // operator[] makes an empty slot for a new name, which is filled below.
    auto& slot = Shaders()[Name];
    if (slot) {
        // Registering the same kind and sources again returns the existing shader; anything
        // different under that name throws.
        if (slot->FKind != Kind || !SameSources(slot->FSources, Sources))
            throw EContext3DException("A different shader is already registered as " + Name);
        return slot.get();
    }
    slot = std::make_unique<TContextShader>();
    slot->FName = Name;
    slot->FKind = Kind;
    slot->FSources = std::move(Sources);
    return slot.get();
}

TContextShader* TShaderManager::GetShader(const std::string& Name)
{
    std::lock_guard lock(ShaderLock());
    auto it = Shaders().find(Name);
    return it == Shaders().end() ? nullptr : it->second.get();
}

// Context ------------------------------------------------------------------

std::unique_ptr<TContext3D> TContextManager::CreateFromWindow(SDL_Window* window, int width, int height)
{
    if (!window)
        throw EContext3DException("No window for the GPU context");
    // ownsWindow is false, so the caller's window outlives the context.
    return std::unique_ptr<TContext3D>(new TContext3D(window, false, width, height));
}

std::unique_ptr<TContext3D> TContextManager::CreateOffscreen(int width, int height)
{
    // With no window the constructor makes a hidden one and owns it.
    return std::unique_ptr<TContext3D>(new TContext3D(nullptr, true, width, height));
}

TContext3D::TContext3D(SDL_Window* window, bool ownsWindow, int width, int height)
    : FWindow(window)
    , FOwnsWindow(ownsWindow)
    , FWidth(width)
    , FHeight(height)
{
    if (width <= 0 || height <= 0)
        throw EContext3DException("A GPU context needs a size");
    // Paired with the SDL_QuitSubSystem in the destructor and in the failure path below.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        throw EContext3DException(SDLError("The video system could not start"));
    try {
        if (!FWindow) {
            // The window is created while the ES attributes are set. It is 1 x 1 because drawing
            // goes to the framebuffer's texture of the context's size.
            TESAttributes attributes;
            FWindow = SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1, 1,
                                       SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
            if (!FWindow)
                throw EContext3DException(SDLError("No OpenGL ES window"));
        }
        CreateGL();
    } catch (...) {
        if (FOwnsWindow && FWindow)
            SDL_DestroyWindow(FWindow);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        throw;
    }
    std::lock_guard lock(TextureLock());
    // Registered only after every step succeeded, so a failed construction leaves no entry.
    ContextTextures()[this];
}

TContext3D::~TContext3D()
{
    {
        // The textures keep their pixels; they are uploaded again elsewhere.
        std::lock_guard lock(TextureLock());
        // Textures outlive the context. Their GL objects die with it, so handles are cleared and
        // FUploaded is reset, letting another context upload again from the kept pixels.
        for (TTexture* t : ContextTextures()[this].Live) {
            t->FContext = nullptr;
            t->FHandle = 0;
            t->FUploaded = false;
        }
        ContextTextures().erase(this);
    }
    DestroyGL();
    if (FOwnsWindow)
        SDL_DestroyWindow(FWindow);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void TContext3D::CreateGL()
{
    {
        // The attributes are set only around creating the GL context.
        TESAttributes attributes;
        FGLContext = SDL_GL_CreateContext(FWindow);
    }
    if (!FGLContext)
        throw EContext3DException(SDLError("No OpenGL ES context"));
    try {
        MakeCurrent();
        const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        // A context whose GL_VERSION lacks the OpenGL ES prefix is rejected.
        if (!version || std::strncmp(version, "OpenGL ES ", 10) != 0)
            throw EContext3DException(std::string("Not an OpenGL ES context: ") + (version ? version : "none"));
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        FRendererName = std::string(version) + ", " + (renderer ? renderer : "");
        glGenTextures(1, &FColorTexture);
        glBindTexture(GL_TEXTURE_2D, FColorTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The render target: a texture of the context's size with no initial pixels, attached
        // below as the framebuffer's colour.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, FWidth, FHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &FFramebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, FFramebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FColorTexture, 0);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            throw EContext3DException("The GPU context's framebuffer is incomplete");
        CheckError("Making the GPU context");
        // Left not current, so BeginScene or CopyToBitmap can make it current on the thread that
        // draws.
        ReleaseCurrent();
    } catch (...) {
        DestroyGL();
        throw;
    }
}

void TContext3D::DestroyGL()
{
    // Repeated calls do nothing.
    if (!FGLContext)
        return;
    // Deleting the GL context deletes its objects with it.
    SDL_GL_MakeCurrent(FWindow, nullptr);
    SDL_GL_DeleteContext(FGLContext);
    FGLContext = nullptr;
    FFramebuffer = FColorTexture = 0;
    // Cached programs and shader choices belonged to the deleted context.
    FPrograms.clear();
    FProgram = nullptr;
    FVertexShader = FPixelShader = nullptr;
}

void TContext3D::MakeCurrent()
{
    // The SDL call is skipped when the context is already current on this thread.
    if (SDL_GL_GetCurrentContext() != FGLContext && SDL_GL_MakeCurrent(FWindow, FGLContext) != 0)
        throw EContext3DException(SDLError("The GPU context cannot be used on this thread"));
    std::vector<unsigned> dead;
    {
        std::lock_guard lock(TextureLock());
        // Queued names are taken under the lock but deleted outside it, while this context is
        // current.
        dead.swap(ContextTextures()[this].Dead);
    }
    if (!dead.empty())
        glDeleteTextures(static_cast<GLsizei>(dead.size()), dead.data());
}

void TContext3D::ReleaseCurrent() { SDL_GL_MakeCurrent(FWindow, nullptr); }

void TContext3D::CheckError(const char* what)
{
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR)
        throw EContext3DException(Format("%s: GL error 0x%04X", what, error));
}

// Nested scenes are rejected. Blending and depth testing are off, so each draw replaces pixels.
void TContext3D::BeginScene()
{
    if (FInScene)
        throw EContext3DException("BeginScene inside a scene");
    MakeCurrent();
    glBindFramebuffer(GL_FRAMEBUFFER, FFramebuffer);
    glViewport(0, 0, FWidth, FHeight);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    FInScene = true;
}

void TContext3D::EndScene()
{
    // Calling EndScene outside a scene does nothing.
    if (!FInScene)
        return;
    FInScene = false;
    glFlush();
    ReleaseCurrent();
}

void TContext3D::Clear(TAlphaColor color)
{
    if (!FInScene)
        throw EContext3DException("Clear outside a scene");
    // For 0x80FF0000 this gives red 1, green 0, blue 0 and alpha 128 / 255.
    glClearColor(static_cast<float>((color >> 16) & 255) / 255, static_cast<float>((color >> 8) & 255) / 255,
                 static_cast<float>(color & 255) / 255, static_cast<float>(color >> 24) / 255);
    glClear(GL_COLOR_BUFFER_BIT);
}

void TContext3D::FillRect(const TRectF& rect, TMaterial& material, float opacity)
{
    if (!FInScene)
        throw EContext3DException("Drawing outside a scene");
    FCurrentOpacity = opacity;
    // Cleared so that a material that sets no shaders is caught instead of drawing with the
    // previous program.
    FProgram = nullptr;
    material.Apply(*this);
    if (!FProgram)
        throw EContext3DException("The material set no shaders");
    // Pixels, y down, onto clip space.
    TMatrix3D mvp;
    // Maps pixel x from 0 to FWidth onto -1 to 1, and y from 0 to FHeight onto 1 to -1. With
    // FWidth = 200, x = 100 lands at 0. Rows index M[r][c], with the translation in column 3.
    mvp.M[0][0] = 2.0f / static_cast<float>(FWidth);
    mvp.M[0][3] = -1;
    mvp.M[1][1] = -2.0f / static_cast<float>(FHeight);
    mvp.M[1][3] = 1;
    mvp.M[2][2] = 1;
    mvp.M[3][3] = 1;
    // The only variable allowed to be undeclared (see DeclaredVariable).
    SetShaderVariable("MVPMatrix", mvp);
    // Five floats per vertex (x, y, z, then u, v). The strip order top-left, top-right,
    // bottom-left, bottom-right forms two triangles.
    const GLfloat vertices[] = {
        rect.Left,  rect.Top,    0, 0, 0, //
        rect.Right, rect.Top,    0, 1, 0, //
        rect.Left,  rect.Bottom, 0, 0, 1, //
        rect.Right, rect.Bottom, 0, 1, 1,
    };
    // No buffer is bound, so the attribute pointers read the vertices array in client memory.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(PositionAttribute);
    glEnableVertexAttribArray(TexCoordAttribute);
    glVertexAttribPointer(PositionAttribute, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat), vertices);
    glVertexAttribPointer(TexCoordAttribute, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat), vertices + 3);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(PositionAttribute);
    glDisableVertexAttribArray(TexCoordAttribute);
    CheckError("Drawing");
}

unsigned TContext3D::ProgramFor(TContextShader* vs, TContextShader* ps)
{
    // operator[] makes the entry; a zero handle means not yet linked. Each failure below erases
    // the entry so a later call tries again.
    TProgram& program = FPrograms[{vs, ps}];
    if (program.Handle)
        return program.Handle;
    const GLuint vertex = CompileShader(*vs);
    GLuint pixel = 0;
    try {
        pixel = CompileShader(*ps);
    } catch (...) {
        glDeleteShader(vertex);
        FPrograms.erase({vs, ps});
        throw;
    }
    const GLuint handle = glCreateProgram();
    glAttachShader(handle, vertex);
    glAttachShader(handle, pixel);
    glBindAttribLocation(handle, PositionAttribute, "a_Position");
    glBindAttribLocation(handle, TexCoordAttribute, "a_TexCoord0");
    glLinkProgram(handle);
    // Shaders deleted while attached are freed along with the program.
    glDeleteShader(vertex);
    glDeleteShader(pixel);
    GLint ok = 0;
    glGetProgramiv(handle, GL_LINK_STATUS, &ok);
    if (!ok) {
        GLint length = 0;
        glGetProgramiv(handle, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
        glGetProgramInfoLog(handle, length, nullptr, log.data());
        glDeleteProgram(handle);
        FPrograms.erase({vs, ps});
        throw EContext3DException("Shaders " + vs->Name() + " and " + ps->Name() + " do not link: " + log.c_str());
    }
    GLint count = 0;
    glGetProgramiv(handle, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
        char name[256];
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(handle, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
        std::string key = name;
        // Array uniforms report their name with [0]; it is cut so that _Colors[0] is stored as
        // _Colors.
        if (key.size() > 3 && key.compare(key.size() - 3, 3, "[0]") == 0)
            key.resize(key.size() - 3);
        program.Uniforms[key] = {glGetUniformLocation(handle, name), type};
    }
    program.Handle = handle;
    return handle;
}

void TContext3D::SetShaders(TContextShader* vertexShader, TContextShader* pixelShader)
{
    if (!FInScene)
        throw EContext3DException("Shaders set outside a scene");
    if (!vertexShader || !pixelShader || vertexShader->Kind() != TContextShaderKind::VertexShader ||
        pixelShader->Kind() != TContextShaderKind::PixelShader)
        throw EContext3DException("SetShaders needs a vertex and a pixel shader");
    glUseProgram(ProgramFor(vertexShader, pixelShader));
    FVertexShader = vertexShader;
    FPixelShader = pixelShader;
    // Points into FPrograms. std::map entries stay in place when others are added, and DestroyGL
    // clears this pointer together with the map.
    FProgram = &FPrograms[{vertexShader, pixelShader}];
}

const TContextShaderVariable* TContext3D::DeclaredVariable(const std::string& name) const
{
    if (!FProgram)
        throw EContext3DException("Shader variable " + name + " set before the shaders");
    // The pixel shader's declarations are searched before the vertex shader's.
    const TContextShaderVariable* v = FPixelShader->FindVariable(name);
    if (!v)
        v = FVertexShader->FindVariable(name);
    // MVPMatrix may go undeclared because FillRect sets it for every material. A null result then
    // stands for it.
    if (!v && name != "MVPMatrix")
        throw EContext3DException("The shaders declare no variable " + name);
    return v;
}

// -1 for a declared variable the GLSL compiler left out (unused).
int TContext3D::UniformLocation(const std::string& name, unsigned* type) const
{
    // Uniforms are looked up with a leading underscore. Any variable without a location is skipped
    // by the setters without error.
    auto it = FProgram->Uniforms.find("_" + name);
    if (it == FProgram->Uniforms.end())
        return -1;
    *type = it->second.second;
    return it->second.first;
}

void TContext3D::SetShaderVariable(const std::string& name, const std::vector<TVector3D>& data)
{
    DeclaredVariable(name);
    GLenum type = 0;
    const int location = UniformLocation(name, &type);
    if (location < 0 || data.empty())
        return;
    std::vector<GLfloat> values;
    for (const TVector3D& v : data)
        values.insert(values.end(), {v.X, v.Y, v.Z, v.W});
    const auto count = static_cast<GLsizei>(data.size());
    // A float uniform gets only each vector's X; a vec4 gets all four values. Two vectors set on a
    // float[2] pass their two X values.
    switch (type) {
    case GL_FLOAT: {
        std::vector<GLfloat> xs;
        for (const TVector3D& v : data)
            xs.push_back(v.X);
        glUniform1fv(location, count, xs.data());
        break;
    }
    case GL_FLOAT_VEC4:
        glUniform4fv(location, count, values.data());
        break;
    default:
        throw EContext3DException("Shader variable " + name + " is not a float or vector");
    }
}

void TContext3D::SetShaderVariable(const std::string& name, const TMatrix3D& matrix)
{
    DeclaredVariable(name);
    GLenum type = 0;
    const int location = UniformLocation(name, &type);
    if (location < 0)
        return;
    if (type != GL_FLOAT_MAT4)
        throw EContext3DException("Shader variable " + name + " is not a matrix");
    // Stored column by column, because the transpose argument must be GL_FALSE in OpenGL ES 2.0.
    GLfloat columns[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            columns[c * 4 + r] = matrix.M[r][c];
    glUniformMatrix4fv(location, 1, GL_FALSE, columns);
}

void TContext3D::SetShaderVariable(const std::string& name, TTexture* texture)
{
    const TContextShaderVariable* v = DeclaredVariable(name);
    if (!v || v->Kind != TContextShaderVariableKind::Texture)
        throw EContext3DException("Shader variable " + name + " is not a texture");
    // The declared Index chooses the texture unit, and the sampler is set to that unit. Unit 0 is
    // made active again afterwards for later binds.
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(v->Index));
    glBindTexture(GL_TEXTURE_2D, texture ? TextureHandle(texture) : 0);
    GLenum type = 0;
    const int location = UniformLocation(name, &type);
    if (location >= 0)
        glUniform1i(location, v->Index);
    glActiveTexture(GL_TEXTURE0);
}

// The texture's object on this context, uploaded when its pixels or format
// changed; 0 (which samples black) for a finalized texture.
unsigned TContext3D::TextureHandle(TTexture* texture)
{
    std::lock_guard lock(TextureLock());
    // An unloaded or zero-sized texture gets no GL object.
    if (!texture->FLoaded || texture->FWidth == 0 || texture->FHeight == 0)
        return 0;
    // The old name cannot be deleted here, since the other context is not current; it is queued
    // for that context's next MakeCurrent.
    if (texture->FContext != this) {
        if (texture->FContext) {
            // Made on another context: that one deletes its object.
            auto& other = ContextTextures()[texture->FContext];
            other.Live.erase(texture);
            if (texture->FHandle)
                other.Dead.push_back(texture->FHandle);
        }
        texture->FContext = this;
        texture->FHandle = 0;
        texture->FUploaded = false;
        ContextTextures()[this].Live.insert(texture);
    }
    if (!texture->FHandle) {
        glGenTextures(1, &texture->FHandle);
        glBindTexture(GL_TEXTURE_2D, texture->FHandle);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, texture->FHandle);
    if (!texture->FUploaded) {
        // Each row's first Width texels of the format, from rows of 4-byte pixels.
        const int bytes = PixelFormatBytes(texture->FPixelFormat);
        const size_t rowIn = static_cast<size_t>(texture->FWidth) * 4;
        const size_t rowOut = static_cast<size_t>(texture->FWidth) * static_cast<size_t>(bytes);
        std::vector<uint8_t> packed(rowOut * static_cast<size_t>(texture->FHeight));
        for (int y = 0; y < texture->FHeight; ++y)
            std::memcpy(packed.data() + rowOut * static_cast<size_t>(y),
                        texture->FBits.data() + rowIn * static_cast<size_t>(y), rowOut);
        const GLenum format = GLFormat(texture->FPixelFormat);
        // Packed rows need not be a multiple of 4 bytes long (3 bytes in the example above).
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), texture->FWidth, texture->FHeight, 0, format,
                     GL_UNSIGNED_BYTE, packed.data());
        texture->FUploaded = true;
    }
    return texture->FHandle;
}

void TContext3D::CopyToBitmap(TBitmap& dest)
{
    // Works inside a scene or outside one; outside, the context is made current only for the read.
    const bool inScene = FInScene;
    if (!inScene)
        MakeCurrent();
    glBindFramebuffer(GL_FRAMEBUFFER, FFramebuffer);
    std::vector<uint8_t> pixels(static_cast<size_t>(FWidth) * 4 * static_cast<size_t>(FHeight));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, FWidth, FHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // The error is read before the context is released, and thrown only after that.
    const GLenum error = glGetError();
    if (!inScene)
        ReleaseCurrent();
    if (error != GL_NO_ERROR)
        throw EContext3DException(Format("Reading the GPU context: GL error 0x%04X", error));
    // Every pixel is overwritten below, so whether SetSize zeroes them does not matter.
    dest.SetSize(FWidth, FHeight);
    TBitmapData data;
    if (!dest.Map(TMapAccess::Write, data))
        return;
    const size_t row = static_cast<size_t>(FWidth) * 4;
    // GL's rows run bottom up.
    for (int y = 0; y < FHeight; ++y)
        std::memcpy(data.GetScanline(y), pixels.data() + row * static_cast<size_t>(FHeight - 1 - y), row);
    dest.Unmap(data);
}

void TContext3D::Reset()
{
    if (FInScene)
        throw EContext3DException("Reset inside a scene");
    {
        std::lock_guard lock(TextureLock());
        auto& entry = ContextTextures()[this];
        // Unlike the destructor, Reset also drops the textures' pixels, leaving them finalized so
        // BitmapToTexture reloads them. Dead names are dropped because deleting the GL context
        // frees them.
        for (TTexture* t : entry.Live) {
            t->FContext = nullptr;
            t->FHandle = 0;
            t->FUploaded = false;
            t->FLoaded = false;
            t->FBits.clear();
        }
        entry.Live.clear();
        entry.Dead.clear();
    }
    DestroyGL();
    CreateGL();
    TMessageManager::DefaultManager().SendMessage(this, TContextResetMessage());
}

TTexture* TContext3D::BitmapToTexture(TBitmap* bitmap)
{
    if (!bitmap || bitmap->IsEmpty())
        return nullptr;
    auto* textureBitmap = dynamic_cast<TTextureBitmap*>(bitmap);
    if (!textureBitmap)
        throw EContext3DException("BitmapToTexture needs a TTextureBitmap");
    if (!textureBitmap->FTexture)
        textureBitmap->FTexture = std::make_unique<TTexture>();
    TTexture* texture = textureBitmap->FTexture.get();
    // Reloaded when finalized, or when the bitmap has changed since the stamp taken at its last
    // load.
    if (texture->IsFinalized() || textureBitmap->FTextureStamp != bitmap->ChangeCount()) {
        texture->LoadFromBitmap(*bitmap);
        textureBitmap->FTextureStamp = bitmap->ChangeCount();
    }
    return texture;
}
