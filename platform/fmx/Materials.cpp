/*
 * Materials initialize once, set their shaders on the context before drawing, and report changes
 * of their look through OnChange. A material source creates its material on first request and
 * forwards that material's OnChange as its own. The texture source pushes its bitmap into the
 * material's texture from the bitmap's change handler and from the context reset listener.
 */
#include "fmx/Materials.h"

void TMaterial::Initialize()
{
    // Repeated calls run DoInitialize only once.
    if (FInitialized)
        return;
    FInitialized = true;
    DoInitialize();
}

void TMaterial::DoChange()
{
    if (OnChange)
        OnChange(this);
}

void TCustomMaterial::DoApply(TContext3D& Context) { Context.SetShaders(FVertexShader, FPixelShader); }

void TTextureMaterial::SetTexture(TTexture* Value)
{
    // Setting the same texture raises no OnChange.
    if (Value == FTexture)
        return;
    FTexture = Value;
    DoChange();
}

TMaterialSource::~TMaterialSource()
{
    // The material's handler points back at this source.
    if (FMaterial)
        FMaterial->OnChange = nullptr;
}

TMaterial* TMaterialSource::Material()
{
    if (!FMaterial) {
        FMaterial = CreateMaterial();
        // The forwarder is set before Initialize, so changes raised while initializing reach the
        // source.
        FMaterial->OnChange = [this](TObject*) {
            if (OnChange)
                OnChange(this);
        };
        FMaterial->Initialize();
    }
    return FMaterial.get();
}

TTextureMaterialSource::TTextureMaterialSource(TComponent* AOwner)
    : TMaterialSource(AOwner)
{
    FTexture.OnChange = [this](TObject*) { TextureToMaterial(); };
}

TTextureMaterialSource::~TTextureMaterialSource() { FTexture.OnChange = nullptr; }

void TTextureMaterialSource::SetTexture(const TBitmap* Value)
{
    // A null bitmap empties the texture instead of copying one.
    if (Value)
        FTexture.Assign(*Value);
    else
        FTexture.SetSize(0, 0);
}

std::unique_ptr<TMaterial> TTextureMaterialSource::CreateMaterial()
{
    // The plain texture material has no shaders of its own here.
    struct TPlainTextureMaterial : TTextureMaterial { };
    return std::make_unique<TPlainTextureMaterial>();
}

void TTextureMaterialSource::TextureToMaterial()
{
    // Material() creates the material on demand, so the first texture push also creates it.
    if (auto* material = dynamic_cast<TTextureMaterial*>(Material()))
        material->SetTexture(TContext3D::BitmapToTexture(&FTexture));
}
