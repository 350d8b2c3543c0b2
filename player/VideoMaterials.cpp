/*
 * Draws pictures that are still in YUV form: each material registers a shared vertex shader and a
 * pixel shader that converts to RGB, and binds its textures plus the context's opacity when
 * applied. Sources own bitmap copies of the planes. RefreshTextures turns these into textures on
 * the material, then sets the material's change flag, whose DoChange passes one change on and
 * clears it. Source-side SetTextureChanged and a context reset both lead to RefreshTextures.
 */
#include "player/VideoMaterials.h"

#include "fmx/ClassRegistry.h"

namespace {

// Shared by the three materials: the position through the context's
// matrix, the texture coordinate passed on.
const char* TextureVertexShader = R"(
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

// The conversion, the same in every pixel shader: y, u, v sampled in 0..1.
#define LUMEVO_PRECISION                                                                                               \
    "#ifdef GL_FRAGMENT_PRECISION_HIGH\nprecision highp "                                                              \
    "float;\n#else\nprecision mediump float;\n#endif\n"
// The chroma is centred by subtracting 0.5, so neutral chroma gives grey: y=0.6, u=v=0.5 yields
// (0.6, 0.6, 0.6). The coefficients are fixed and do not vary per picture.
#define LUMEVO_YUV_TO_RGB                                                                                              \
    "vec4 YuvToRgb(float y, float u, float v)\n"                                                                       \
    "{\n"                                                                                                              \
    "    u = u - 0.5;\n"                                                                                               \
    "    v = v - 0.5;\n"                                                                                               \
    "    return vec4(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u, "                                        \
    "1.0);\n"                                                                                                          \
    "}\n"

// Packed Y, U, V in red, green, blue; the sample is scaled by the opacity
// before the chroma offset.
const char* YuvPixelShader = LUMEVO_PRECISION LUMEVO_YUV_TO_RGB R"(
varying vec2 TEX0;
uniform vec4 _Opacity;
uniform sampler2D _texture0;
void main()
{
    vec4 c = texture2D(_texture0, TEX0) * _Opacity.x;
    gl_FragColor = YuvToRgb(c.r, c.g, c.b);
}
)";

// Opacity is declared and not used by the planar and NV12 shaders.
const char* YuvHPPixelShader = LUMEVO_PRECISION LUMEVO_YUV_TO_RGB R"(
varying vec2 TEX0;
uniform vec4 _Opacity;
uniform sampler2D _textureY;
uniform sampler2D _textureU;
uniform sampler2D _textureV;
void main()
{
    gl_FragColor = YuvToRgb(texture2D(_textureY, TEX0).r, texture2D(_textureU, TEX0).r, texture2D(_textureV, TEX0).r);
}
)";

// The UV texture has format LA, so U arrives in the red channel and V in the alpha channel.
const char* NVPixelShader = LUMEVO_PRECISION LUMEVO_YUV_TO_RGB R"(
varying vec2 TEX0;
uniform vec4 _Opacity;
uniform sampler2D _textureY;
uniform sampler2D _textureUV;
void main()
{
    vec4 uv = texture2D(_textureUV, TEX0);
    gl_FragColor = YuvToRgb(texture2D(_textureY, TEX0).r, uv.r, uv.a);
}
)";

// All three materials register the same vertex shader name and data. The matrix variable is bound
// at index 0 with size 4.
TContextShader* RegisterVertexShader()
{
    return TShaderManager::RegisterShaderFromData(
        "texture.fvs", TContextShaderKind::VertexShader, "",
        {{TContextShaderArch::GLSL, TextureVertexShader, {{TContextShaderVariableKind::Matrix, 0, "MVPMatrix", 4}}}});
}

// Opacity first, then the textures, one texture unit each in order.
TContextShader* RegisterPixelShader(const char* name, const char* code, std::initializer_list<const char*> textures)
{
    // Opacity comes first at index 0; the texture units start at 0 separately from it.
    std::vector<TContextShaderVariable> variables{{TContextShaderVariableKind::Float, 0, "Opacity", 1}};
    int unit = 0;
    // Units follow the order of the list, so {"textureY", "textureU", "textureV"} takes units 0, 1
    // and 2. Each name must match the one DoApply passes to SetShaderVariable.
    for (const char* texture : textures)
        variables.push_back({TContextShaderVariableKind::Texture, unit++, texture, 0});
    return TShaderManager::RegisterShaderFromData(name, TContextShaderKind::PixelShader, "",
                                                  {{TContextShaderArch::GLSL, code, std::move(variables)}});
}

void SetOpacity(TContext3D& Context)
{
    // Only x is read: the packed shader multiplies its sample by _Opacity.x.
    Context.SetShaderVariable("Opacity", std::vector<TVector3D>{{Context.CurrentOpacity(), 0, 0, 0}});
}

// A texture property: the format is set only for a texture it does not hold
// yet.
void AssignTexture(TTexture*& field, TTexture* value, TPixelFormat format)
{
    // Returning here keeps a texture already held from having its format set again.
    if (value == field)
        return;
    field = value;
    // A null value clears the field and sets no format.
    if (value)
        value->SetPixelFormat(format);
}

void CopyBitmap(TBitmap& owned, const TBitmap* Value)
{
    // A null bitmap leaves the copy empty, and RefreshTextures then skips that plane.
    if (Value)
        owned.Assign(*Value);
    else
        owned.SetSize(0, 0);
}

} // namespace

void VideoMaterialsUnitStartUp()
{
    RegisterFmxClasses({ClassOf<TYuvTextureMaterialSource>("TYuvTextureMaterialSource"),
                        ClassOf<TYuvHPTextureMaterialSource>("TYuvHPTextureMaterialSource"),
                        ClassOf<TNVTextureMaterialSource>("TNVTextureMaterialSource")});
}

// Packed -------------------------------------------------------------------

void TYuvTextureMaterial::DoInitialize()
{
    FVertexShader = RegisterVertexShader();
    FPixelShader = RegisterPixelShader("yuvtexture.fps", YuvPixelShader, {"texture0"});
}

void TYuvTextureMaterial::DoApply(TContext3D& Context)
{
    // The packed material applies through TTextureMaterial, while the planar and NV12 materials
    // use TCustomMaterial.
    TTextureMaterial::DoApply(Context);
    Context.SetShaderVariable("texture0", Texture());
    SetOpacity(Context);
}

std::unique_ptr<TMaterial> TYuvTextureMaterialSource::CreateMaterial()
{
    return std::make_unique<TYuvTextureMaterial>();
}

// Planar and NV12 ----------------------------------------------------------

void TYuvPlanesMaterial::SetTextureChanged(bool Value)
{
    FTextureChanged = Value;
    // DoChange runs whatever value was set; only true passes a change on.
    DoChange();
}

void TYuvPlanesMaterial::DoChange()
{
    if (!FTextureChanged)
        return;
    // The flag is cleared before the base notification, so each setting of true passes on exactly
    // one change.
    FTextureChanged = false;
    TCustomMaterial::DoChange();
}

void TYuvHPTextureMaterial::SetYTexture(TTexture* Value) { AssignTexture(FYTexture, Value, TPixelFormat::L); }
void TYuvHPTextureMaterial::SetUTexture(TTexture* Value) { AssignTexture(FUTexture, Value, TPixelFormat::L); }
void TYuvHPTextureMaterial::SetVTexture(TTexture* Value) { AssignTexture(FVTexture, Value, TPixelFormat::L); }

void TYuvHPTextureMaterial::DoInitialize()
{
    FVertexShader = RegisterVertexShader();
    FPixelShader = RegisterPixelShader("yuvhptexture.fps", YuvHPPixelShader, {"textureY", "textureU", "textureV"});
}

void TYuvHPTextureMaterial::DoApply(TContext3D& Context)
{
    TCustomMaterial::DoApply(Context);
    Context.SetShaderVariable("textureY", FYTexture);
    Context.SetShaderVariable("textureU", FUTexture);
    Context.SetShaderVariable("textureV", FVTexture);
    SetOpacity(Context);
}

void TYuvHPTextureMaterialSource::SetYTexture(const TBitmap* Value) { CopyBitmap(FYTexture, Value); }
void TYuvHPTextureMaterialSource::SetUTexture(const TBitmap* Value) { CopyBitmap(FUTexture, Value); }
void TYuvHPTextureMaterialSource::SetVTexture(const TBitmap* Value) { CopyBitmap(FVTexture, Value); }

void TYuvPlanesMaterialSource::SetTextureChanged(bool Value)
{
    FTextureChanged = Value;
    // Every call refreshes the textures, including one with false; the stored flag is not read
    // here.
    RefreshTextures();
}

std::unique_ptr<TMaterial> TYuvHPTextureMaterialSource::CreateMaterial()
{
    return std::make_unique<TYuvHPTextureMaterial>();
}

void TYuvHPTextureMaterialSource::RefreshTextures()
{
    // The cast depends on CreateMaterial having made a TYuvHPTextureMaterial.
    auto* material = static_cast<TYuvHPTextureMaterial*>(Material());
    // Each non-empty plane is assigned even when the others are empty; an empty plane keeps its
    // previous texture.
    if (!FYTexture.IsEmpty())
        material->SetYTexture(TContext3D::BitmapToTexture(&FYTexture));
    if (!FUTexture.IsEmpty())
        material->SetUTexture(TContext3D::BitmapToTexture(&FUTexture));
    if (!FVTexture.IsEmpty())
        material->SetVTexture(TContext3D::BitmapToTexture(&FVTexture));
    // The material is notified only once all three planes have content, so a half-filled set does
    // not pass on a change.
    if (!FYTexture.IsEmpty() && !FUTexture.IsEmpty() && !FVTexture.IsEmpty())
        material->SetTextureChanged(true);
}

void TNVTextureMaterial::SetYTexture(TTexture* Value) { AssignTexture(FYTexture, Value, TPixelFormat::L); }
void TNVTextureMaterial::SetUVTexture(TTexture* Value) { AssignTexture(FUVTexture, Value, TPixelFormat::LA); }

void TNVTextureMaterial::DoInitialize()
{
    FVertexShader = RegisterVertexShader();
    FPixelShader = RegisterPixelShader("textureuv.fps", NVPixelShader, {"textureY", "textureUV"});
}

void TNVTextureMaterial::DoApply(TContext3D& Context)
{
    TCustomMaterial::DoApply(Context);
    Context.SetShaderVariable("textureY", FYTexture);
    Context.SetShaderVariable("textureUV", FUVTexture);
    SetOpacity(Context);
}

void TNVTextureMaterialSource::SetYTexture(const TBitmap* Value) { CopyBitmap(FYTexture, Value); }
void TNVTextureMaterialSource::SetUVTexture(const TBitmap* Value) { CopyBitmap(FUVTexture, Value); }

std::unique_ptr<TMaterial> TNVTextureMaterialSource::CreateMaterial() { return std::make_unique<TNVTextureMaterial>(); }

// As the planar source; with both bitmaps filled it also passes one change
// on, so whatever shows the material repaints.
void TNVTextureMaterialSource::RefreshTextures()
{
    // The cast depends on CreateMaterial having made a TNVTextureMaterial.
    auto* material = static_cast<TNVTextureMaterial*>(Material());
    if (!FYTexture.IsEmpty())
        material->SetYTexture(TContext3D::BitmapToTexture(&FYTexture));
    if (!FUVTexture.IsEmpty())
        material->SetUVTexture(TContext3D::BitmapToTexture(&FUVTexture));
    if (!FYTexture.IsEmpty() && !FUVTexture.IsEmpty())
        material->SetTextureChanged(true);
}
