import { createStore, Provider } from 'jotai';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './index.css';

const root = document.getElementById('root');
if (root) {
  // One store per page: each window has its own state, and a reload starts afresh.
  createRoot(root).render(
    <Provider store={createStore()}>
      <App />
    </Provider>,
  );
}
