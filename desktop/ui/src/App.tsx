import { useEffect } from 'react';
import { HashRouter, Route, Routes } from 'react-router-dom';
import { ThemeProvider } from 'styled-components';
import { AppContainer } from './components/layouts';
import { currentWindow } from './ipc';
import { About, Home } from './pages';
import { darkTheme } from './theme/themes';

/** Both windows are 380 wide; the height follows the page's content, dialogs included. */
export const windowWidth = 380;

function useWindowBehaviour() {
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === 'Escape') currentWindow.hide().catch((err) => console.error('Failed to hide the window', err));
    };
    document.addEventListener('keydown', onKeyDown);

    const root = document.getElementById('resize-root');
    let observer: ResizeObserver | undefined;
    if (root) {
      observer = new ResizeObserver((entries) => {
        const height = entries[0]?.contentRect.height;
        if (height === undefined) return;
        currentWindow
          .setSize(windowWidth, height)
          .then((reply) => console.log('Window resized', reply))
          .catch((err) => console.error('Failed to resize the window', err));
      });
      observer.observe(root);
    }
    return () => {
      document.removeEventListener('keydown', onKeyDown);
      observer?.disconnect();
    };
  }, []);
}

export function App() {
  useWindowBehaviour();
  return (
    <ThemeProvider theme={darkTheme}>
      <HashRouter>
        <AppContainer>
          <Routes>
            <Route path="/" element={<Home />} />
            <Route path="/about" element={<About />} />
            <Route path="*" element={null} />
          </Routes>
        </AppContainer>
      </HashRouter>
    </ThemeProvider>
  );
}
