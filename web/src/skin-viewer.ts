// The 3D skin preview. Loaded only by the account page, as a chunk of its own: the 3D library
// is most of the site's code, and the other pages never need it.
import { SkinViewer, WalkingAnimation } from 'skinview3d';

export type Model = 'default' | 'slim';

export interface Preview {
  show(source: string, model: Model): Promise<void>;
  dispose(): void;
}

// Throws when the browser cannot draw 3D (no WebGL).
export function createPreview(canvas: HTMLCanvasElement, width: number, height: number): Preview {
  const viewer = new SkinViewer({ canvas, width, height, preserveDrawingBuffer: true });
  viewer.animation = new WalkingAnimation();
  viewer.animation.speed = 0.6;
  viewer.autoRotate = true;
  viewer.autoRotateSpeed = 0.6;
  viewer.zoom = 0.85;
  // People who ask for less motion get a still figure.
  if (matchMedia('(prefers-reduced-motion: reduce)').matches) {
    viewer.animation = null;
    viewer.autoRotate = false;
  }
  return {
    show: (source, model) => viewer.loadSkin(source, { model }),
    dispose: () => viewer.dispose(),
  };
}
