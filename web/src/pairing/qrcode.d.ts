// The part of the qrcode package the page uses: the module matrix.
declare module "qrcode" {
  export interface QRCodeModel {
    version: number;
    modules: { size: number; data: Uint8Array; get(row: number, col: number): number };
  }
  export function create(text: string, options?: { errorCorrectionLevel?: "L" | "M" | "Q" | "H" }): QRCodeModel;
  const QRCode: { create: typeof create };
  export default QRCode;
}
