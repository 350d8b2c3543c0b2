/*
 * Tests a 3D context that draws textured materials. It covers how bitmap bytes reach a texture in
 * each pixel format, how a bitmap's texture is reused and renewed, what a context reset does,
 * shader registration by name, errors on misuse and drawing on a window's context. It also checks
 * message subscriptions and finding classes by name. A custom material registers one vertex and
 * one pixel shader and draws its texture times a tint. DrawAndRead returns, as a bitmap, what a
 * material draws on a small context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <typeindex>

#include "fmx/ClassRegistry.h"
#include "fmx/Window.h"
#include "rtl/Messaging.h"
#include "tests/platform/GpuTestUtil.h"

namespace {

// Transforms each position by _MVPMatrix and passes the texture coordinate on; the variable list
// registered with it names the matrix without the underscore.
const char* RawVertexShader = R"(
uniform mat4 _MVPMatrix;
attribute vec3 a_Position;
attribute vec2 a_TexCoord0;
varying vec2 TEX0;
void main()
{
    gl_Position = _MVPMatrix * vec4(a_Position, 1.0);
    TEX0 = a_TexCoord0;
}
)";

// Multiplies each texel by _Tint, so a tint of all ones shows the texel bytes unchanged.
const char* RawPixelShader = R"(
precision highp float;
varying vec2 TEX0;
uniform sampler2D _texture0;
uniform vec4 _Tint;
void main()
{
    gl_FragColor = texture2D(_texture0, TEX0) * _Tint;
}
)";

// Shows its texture's samples as they are, times a tint.
class TRawTextureMaterial : public TTextureMaterial {
public:
    // The default of all ones leaves samples as they are.
    TVector3D Tint{1, 1, 1, 1};

protected:
    void DoInitialize() override
    {
        // Registering a name again with the same kind and source returns the shader already
        // registered, so every material built here may run this.
        FVertexShader = TShaderManager::RegisterShaderFromData(
            "test.raw.fvs", TContextShaderKind::VertexShader, "",
            {{TContextShaderArch::GLSL, RawVertexShader, {{TContextShaderVariableKind::Matrix, 0, "MVPMatrix", 4}}}});
        FPixelShader =
            TShaderManager::RegisterShaderFromData("test.raw.fps", TContextShaderKind::PixelShader, "",
                                                   {{TContextShaderArch::GLSL,
                                                     RawPixelShader,
                                                     {{TContextShaderVariableKind::Texture, 0, "texture0", 0},
                                                      {TContextShaderVariableKind::Vector, 0, "Tint", 1}}}});
    }
    void DoApply(TContext3D& Context) override
    {
        // Base apply first, then the two variables set by name without their underscore.
        TTextureMaterial::DoApply(Context);
        Context.SetShaderVariable("texture0", Texture());
        Context.SetShaderVariable("Tint", std::vector<TVector3D>{Tint});
    }
};

// A 2 x 2 bitmap whose bytes are 10, 20, 30, ... row by row.
void FillCounting(TBitmap& bitmap, int start = 10)
{
    bitmap.SetSize(2, 2);
    TBitmapData data;
    ASSERT_TRUE(bitmap.Map(TMapAccess::Write, data));
    // Byte i of row y is start + 10 * (y * 8 + i): with the default start, row 0 holds 10 to 80
    // and row 1 holds 90 to 160.
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 8; ++i)
            data.GetScanline(y)[i] = static_cast<uint8_t>(start + 10 * (y * 8 + i));
    bitmap.Unmap(data);
}

std::unique_ptr<TRawTextureMaterial> MakeRawMaterial()
{
    auto material = std::make_unique<TRawTextureMaterial>();
    // Initialize registers the shaders before the material is used.
    material->Initialize();
    return material;
}

} // namespace

// Each format reads its texels from the start of the bitmap rows: L one byte
// per texel, LA two, RGBA four; the bitmap's top row is drawn at the top.
TEST(Context3D, TexturesOfEachPixelFormatDrawTheirBytes)
{
    auto context = MakeTestContext(2, 2);
    ASSERT_CONTEXT(context);
    TTextureBitmap bitmap;
    FillCounting(bitmap);
    auto material = MakeRawMaterial();
    TTexture* texture = TContext3D::BitmapToTexture(&bitmap);
    ASSERT_NE(texture, nullptr);
    material->SetTexture(texture);

    struct Case {
        TPixelFormat Format;
        TRGBA TopLeft, TopRight, BottomLeft;
    };
    // RGBA texel (1, 0) starts at byte 4, giving 50, 60, 70, 80. L reads one byte, so texel (1, 0)
    // is grey 20 with alpha 255. LA reads bytes 2 and 3, giving grey 30 and alpha 40. Each
    // bottom-left texel starts at row 1 byte 0, which is 90.
    const Case cases[] = {
        {TPixelFormat::RGBA, {10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}},
        {TPixelFormat::L, {10, 10, 10, 255}, {20, 20, 20, 255}, {90, 90, 90, 255}},
        {TPixelFormat::LA, {10, 10, 10, 20}, {30, 30, 30, 40}, {90, 90, 90, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Format));
        texture->SetPixelFormat(c.Format);
        TBitmap out = DrawAndRead(*context, *material);
        const TRGBA got[] = {BytesAt(out, 0, 0), BytesAt(out, 1, 0), BytesAt(out, 0, 1)};
        const TRGBA want[] = {c.TopLeft, c.TopRight, c.BottomLeft};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].R, want[i].R) << i;
            EXPECT_EQ(got[i].G, want[i].G) << i;
            EXPECT_EQ(got[i].B, want[i].B) << i;
            EXPECT_EQ(got[i].A, want[i].A) << i;
        }
    }
}

// A vector variable reaches the uniform of its name with the underscore.
TEST(Context3D, VectorVariablesReachTheirUniforms)
{
    auto context = MakeTestContext(2, 2);
    ASSERT_CONTEXT(context);
    TTextureBitmap bitmap(2, 2);
    bitmap.Clear(0xFFFFFFFF);
    auto material = MakeRawMaterial();
    material->SetTexture(TContext3D::BitmapToTexture(&bitmap));
    // Over a white texture the tint gives 0.2 * 255 = 51, 0.4 * 255 = 102 and 0.6 * 255 = 153.
    material->Tint = {0.2f, 0.4f, 0.6f, 1};
    TBitmap out = DrawAndRead(*context, *material);
    const TRGBA p = BytesAt(out, 1, 1);
    EXPECT_NEAR(p.R, 51, 1);
    EXPECT_NEAR(p.G, 102, 1);
    EXPECT_NEAR(p.B, 153, 1);
}

TEST(Context3D, TheBitmapsTextureIsReusedAndRenewedOnlyWhenTheBitmapChanged)
{
    auto context = MakeTestContext(2, 2);
    ASSERT_CONTEXT(context);
    TTextureBitmap bitmap;
    FillCounting(bitmap);
    TTexture* texture = TContext3D::BitmapToTexture(&bitmap);
    texture->SetPixelFormat(TPixelFormat::L);
    auto material = MakeRawMaterial();
    material->SetTexture(texture);
    EXPECT_EQ(BytesAt(*std::make_unique<TBitmap>(DrawAndRead(*context, *material)), 0, 0).R, 10);

    // Bytes changed behind the bitmap's back: nothing tells the texture.
    TBitmapData data;
    // Writing through a Read mapping reports no change, so the texture keeps its earlier upload
    // and still draws 10.
    ASSERT_TRUE(bitmap.Map(TMapAccess::Read, data));
    data.Data[0] = 77;
    bitmap.Unmap(data);
    EXPECT_EQ(TContext3D::BitmapToTexture(&bitmap), texture);
    TBitmap out = DrawAndRead(*context, *material);
    EXPECT_EQ(BytesAt(out, 0, 0).R, 10);

    // A written mapping is a change: the same texture, renewed, its format kept.
    FillCounting(bitmap, 5);
    EXPECT_EQ(TContext3D::BitmapToTexture(&bitmap), texture);
    EXPECT_EQ(texture->PixelFormat(), TPixelFormat::L);
    out = DrawAndRead(*context, *material);
    EXPECT_EQ(BytesAt(out, 0, 0).R, 5);
    EXPECT_EQ(BytesAt(out, 1, 0).R, 15);

    // A new size is a change too.
    bitmap.SetSize(4, 4);
    // Calling BitmapToTexture after the resize is what brings the texture to the new 4 x 4 size.
    TContext3D::BitmapToTexture(&bitmap);
    EXPECT_EQ(texture->Width(), 4);
}

TEST(Context3D, BitmapToTextureRefusesWhatHasNoTexture)
{
    TTextureBitmap empty;
    // An empty texture bitmap and a null pointer both give null, while a plain TBitmap raises.
    EXPECT_EQ(TContext3D::BitmapToTexture(&empty), nullptr);
    EXPECT_EQ(TContext3D::BitmapToTexture(nullptr), nullptr);
    TBitmap plain(2, 2);
    EXPECT_THROW(TContext3D::BitmapToTexture(&plain), EContext3DException);
}

// A reset loses the textures drawn on the context: they draw black until
// loaded again from their bitmaps, which the reset message asks for.
TEST(Context3D, AResetLosesTexturesAndTellsTheSubscribers)
{
    auto context = MakeTestContext(2, 2);
    ASSERT_CONTEXT(context);
    TTextureBitmap bitmap;
    FillCounting(bitmap);
    TTexture* texture = TContext3D::BitmapToTexture(&bitmap);
    auto material = MakeRawMaterial();
    material->SetTexture(texture);
    // The first draw uploads the texture, which gives it a non-zero handle.
    DrawAndRead(*context, *material);
    ASSERT_NE(texture->Handle(), 0u);

    std::vector<TObject*> senders;
    auto& manager = TMessageManager::DefaultManager();
    const int id = manager.SubscribeToMessage<TContextResetMessage>(
        [&](TObject* sender, const TMessageBase&) { senders.push_back(sender); });
    context->Reset();
    // The context itself is the sender of the reset message.
    EXPECT_EQ(senders, std::vector<TObject*>{context.get()});
    EXPECT_TRUE(texture->IsFinalized());
    EXPECT_EQ(texture->Handle(), 0u);
    TBitmap out = DrawAndRead(*context, *material);
    // The finalized texture draws black: red 0 with full alpha.
    EXPECT_EQ(BytesAt(out, 0, 0).R, 0);
    EXPECT_EQ(BytesAt(out, 0, 0).A, 255);

    // BitmapToTexture reloads from the bitmap into the same texture, so red 10 is back.
    EXPECT_EQ(TContext3D::BitmapToTexture(&bitmap), texture);
    out = DrawAndRead(*context, *material);
    EXPECT_EQ(BytesAt(out, 0, 0).R, 10);

    manager.Unsubscribe<TContextResetMessage>(id);
    context->Reset();
    // Once unsubscribed, the handler misses the second reset, so one sender stays logged.
    EXPECT_EQ(senders.size(), 1u);
}

// The platform's texture source follows its bitmap, and after a reset loads
// it again.
TEST(Context3D, TextureMaterialSourceFollowsItsBitmap)
{
    auto context = MakeTestContext(2, 2);
    ASSERT_CONTEXT(context);
    class TRawSource : public TTextureMaterialSource {
    public:
        using TTextureMaterialSource::TTextureMaterialSource;

    protected:
        // The source builds the raw material, so its texture's bytes show unchanged.
        std::unique_ptr<TMaterial> CreateMaterial() override { return std::make_unique<TRawTextureMaterial>(); }
    };
    TRawSource source(nullptr);
    FillCounting(*source.Texture());
    TBitmap out = DrawAndRead(*context, *source.Material());
    EXPECT_EQ(BytesAt(out, 0, 0).R, 10);
    FillCounting(*source.Texture(), 0);
    context->Reset();
    out = DrawAndRead(*context, *source.Material());
    // After the refill with start 0 and the reset, texel (1, 1) is row 1 bytes 4 to 7: red is 0 +
    // 10 * (8 + 4) = 120, so the source reloaded its bitmap.
    EXPECT_EQ(BytesAt(out, 1, 1).R, 120);

    TBitmap copy;
    FillCounting(copy, 1);
    // Pointing the source at another bitmap draws that bitmap's first byte, 1.
    source.SetTexture(&copy);
    out = DrawAndRead(*context, *source.Material());
    EXPECT_EQ(BytesAt(out, 0, 0).R, 1);
}

TEST(Context3D, ShaderNamesAreOneShaderEach)
{
    const std::vector<TContextShaderSource> a{{TContextShaderArch::GLSL, "void main() {}", {}}};
    // b differs from a by a single space.
    const std::vector<TContextShaderSource> b{{TContextShaderArch::GLSL, "void main() { }", {}}};
    TContextShader* first =
        TShaderManager::RegisterShaderFromData("test.same.fps", TContextShaderKind::PixelShader, "", a);
    // The same name with the same kind and source returns the first shader; another source or
    // another kind under that name raises, and the first shader stays.
    EXPECT_EQ(TShaderManager::RegisterShaderFromData("test.same.fps", TContextShaderKind::PixelShader, "", a), first);
    EXPECT_THROW(TShaderManager::RegisterShaderFromData("test.same.fps", TContextShaderKind::PixelShader, "", b),
                 EContext3DException);
    EXPECT_THROW(TShaderManager::RegisterShaderFromData("test.same.fps", TContextShaderKind::VertexShader, "", a),
                 EContext3DException);
    EXPECT_EQ(TShaderManager::GetShader("test.same.fps"), first);
}

TEST(Context3D, MisuseGivesClearErrors)
{
    auto context = MakeTestContext(2, 2);
    ASSERT_CONTEXT(context);
    auto material = MakeRawMaterial();
    // Drawing before BeginScene raises.
    EXPECT_THROW(context->FillRect({0, 0, 2, 2}, *material, 1),
                 EContext3DException); // outside a scene

    // A variable the shaders do not declare, and a shader that does not compile.
    class TBadMaterial : public TCustomMaterial {
    public:
        bool BrokenText = false;

    protected:
        void DoInitialize() override
        {
            FVertexShader =
                TShaderManager::RegisterShaderFromData("test.raw.fvs", TContextShaderKind::VertexShader, "",
                                                       {{TContextShaderArch::GLSL,
                                                         RawVertexShader,
                                                         {{TContextShaderVariableKind::Matrix, 0, "MVPMatrix", 4}}}});
            FPixelShader = TShaderManager::RegisterShaderFromData(
                "test.broken.fps", TContextShaderKind::PixelShader, "",
                {{TContextShaderArch::GLSL, "void main() { gl_FragColor = nothing; }", {}}});
        }
    };
    TBadMaterial bad;
    bad.Initialize();
    context->BeginScene();
    try {
        // The broken pixel shader raises when used, with a message naming the shader.
        context->FillRect({0, 0, 2, 2}, bad, 1);
        ADD_FAILURE() << "a broken shader drew";
    } catch (const EContext3DException& e) {
        EXPECT_NE(std::string(e.Message()).find("test.broken.fps does not compile"), std::string::npos) << e.Message();
    }
    material->SetTexture(nullptr);
    // With the raw shaders bound, an undeclared variable name raises, and so does a matrix given
    // for a vector variable.
    context->SetShaders(TShaderManager::GetShader("test.raw.fvs"), TShaderManager::GetShader("test.raw.fps"));
    EXPECT_THROW(context->SetShaderVariable("Missing", std::vector<TVector3D>{{}}), EContext3DException);
    EXPECT_THROW(context->SetShaderVariable("Tint", TMatrix3D::Identity()), EContext3DException);
    context->EndScene();
}

// The app's window gives a context too; drawing there leaves the window's
// own picture to its renderer.
TEST(Context3D, AContextOnTheAppsWindow)
{
    TWindow window(64, 48);
    std::unique_ptr<TContext3D> context;
    try {
        context = TContextManager::CreateFromWindow(window.Handle(), 2, 2);
    } catch (const EContext3DException& e) {
        // A window without a context fails the test and shows the error's message.
        FAIL() << "No OpenGL ES 2 context on the window: " << e.Message();
    }
    TTextureBitmap bitmap;
    FillCounting(bitmap);
    auto material = MakeRawMaterial();
    material->SetTexture(TContext3D::BitmapToTexture(&bitmap));
    TBitmap out = DrawAndRead(*context, *material);
    // RGBA texel (1, 0) has green at byte 5: 10 + 10 * 5 = 60.
    EXPECT_EQ(BytesAt(out, 1, 0).G, 60);
    window.Present();
    TBitmap shown = window.ReadWindow();
    // Reading the window back gives the window's 64-pixel width, not the 2 x 2 size of the
    // context.
    EXPECT_EQ(shown.Width(), 64);
}

TEST(Messaging, ListenersGetTheirOwnMessageClassOnly)
{
    class TOther : public TMessageBase { };
    auto& manager = TMessageManager::DefaultManager();
    int resets = 0, others = 0;
    // Subscriptions are kept per message class.
    const int a = manager.SubscribeToMessage<TContextResetMessage>([&](TObject*, const TMessageBase&) { ++resets; });
    int b = 0;
    b = manager.SubscribeToMessage<TOther>([&](TObject*, const TMessageBase&) {
        ++others;
        // Unsubscribing inside its own handler means the second TOther send reaches no one, so
        // others stays 1; TOther sends never reach the reset listener.
        manager.Unsubscribe<TOther>(b); // from inside a send
    });
    manager.SendMessage(nullptr, TOther());
    manager.SendMessage(nullptr, TOther());
    manager.SendMessage(nullptr, TContextResetMessage());
    EXPECT_EQ(others, 1);
    EXPECT_EQ(resets, 1);
    // Removes the listener from the shared default manager.
    manager.Unsubscribe<TContextResetMessage>(a);
}

TEST(ClassRegistry, ClassesAreFoundByName)
{
    class TRegistered : public TComponent {
    public:
        using TComponent::TComponent;
    };
    class TSecond : public TComponent {
    public:
        using TComponent::TComponent;
    };
    RegisterFmxClasses({ClassOf<TRegistered>("TTestRegistered")});
    // A second registration under a taken name keeps the first class.
    RegisterFmxClasses({ClassOf<TSecond>("TTestRegistered")}); // the first stays
    TComponent owner(nullptr);
    // FindClass matches names without case, and the creator it returns builds the class with the
    // given owner.
    TComponent* made = FindClass("ttestregistered")(&owner);
    EXPECT_NE(dynamic_cast<TRegistered*>(made), nullptr);
    EXPECT_EQ(made->Owner(), &owner);
    // GetClass gives a false value for an unknown name, while FindClass raises EClassNotFound.
    EXPECT_FALSE(GetClass("TTestNotRegistered"));
    try {
        FindClass("TTestNotRegistered");
        ADD_FAILURE();
    } catch (const EClassNotFound& e) {
        EXPECT_EQ(e.Message(), "Class TTestNotRegistered not found");
    }
}
