// Placeholder client entry until the client foundation lands.
import { createRoot } from 'react-dom/client';

function Placeholder() {
  return <div style={{ color: '#e5e5e5', fontFamily: 'sans-serif', padding: 24 }}>Halvane</div>;
}

createRoot(document.getElementById('root')!).render(<Placeholder />);
