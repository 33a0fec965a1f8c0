import { useAtom } from 'jotai';
import { useEffect, useRef } from 'react';
import { customLogoAtom } from '../../atoms';
import { invoke } from '../../ipc';

/** The custom logo's image source, or undefined/null while there is none to show. */
export function useCustomLogo(): string | null | undefined {
  const [logo, setLogo] = useAtom(customLogoAtom);
  const requesting = useRef(false);

  useEffect(() => {
    if (logo !== undefined || requesting.current) return;
    requesting.current = true;
    invoke<unknown>('get_custom_logo')
      .then((value) => setLogo(typeof value === 'string' ? value : null))
      .catch((e) => {
        console.error('get_custom_logo failed', e);
        setLogo(null);
      })
      .finally(() => {
        requesting.current = false;
      });
  }, [logo, setLogo]);

  return logo;
}
