// Images of the conversation: attachments and generated images, shown from their data while it is
// held and from the image store (by reference) once the saved message keeps only that.
import { useEffect, useState } from 'preact/hooks';
import type { ImageRef, ToolResult } from './types';

type Loader = (ref: ImageRef) => Promise<string>;
let loader: Loader | null = null;
const cache = new Map<string, Promise<string>>();

/** The page's way to read a stored image (the bridge's load_image). */
export function setImageLoader(fn: Loader): void {
  loader = fn;
  cache.clear();
}

function loadImage(ref: ImageRef): Promise<string> {
  const key = `${ref.conversationId}/${ref.filename}`;
  let p = cache.get(key);
  if (!p) {
    p = loader ? loader(ref) : Promise.reject(new Error('no image loader'));
    cache.set(key, p);
    p.catch(() => cache.delete(key));
  }
  return p;
}

/** An image from the store; a plain marker while it loads or when it cannot be read. */
export function StoredImage({ imageRef, alt, class: cls }: { imageRef: ImageRef; alt: string; class?: string }) {
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setSrc(null);
    setFailed(false);
    loadImage(imageRef).then(
      (data) => live && data.startsWith('data:image/') && setSrc(data),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [imageRef.conversationId, imageRef.filename]);
  if (src) return <img src={src} alt={alt} class={cls} data-image-ref={imageRef.filename} />;
  return <span class={`${cls ?? ''} image-missing`} title={failed ? 'Image not found' : 'Loading image'} aria-hidden="true">🖼</span>;
}

function dataImages(r: ToolResult): string[] {
  const out: string[] = [];
  for (const im of r._imageData?.images ?? []) {
    const url = typeof im === 'string' ? im : im?.image_url?.url;
    if (typeof url === 'string' && url.startsWith('data:image/')) out.push(url);
  }
  return out;
}

/** The images a tool result produced: from the store once kept there, else from the result. */
export function ResultImages({ result }: { result: ToolResult }) {
  const refs = result._imageRefs ?? [];
  const data = refs.length ? [] : dataImages(result);
  if (!refs.length && !data.length) return null;
  return (
    <div class="result-images">
      {refs.map((ref) => (
        <StoredImage key={ref.filename} imageRef={ref} alt="Generated image" class="result-image" />
      ))}
      {data.map((src, i) => (
        <img key={i} src={src} alt="Generated image" class="result-image" />
      ))}
    </div>
  );
}
