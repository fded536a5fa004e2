import { render } from 'preact';
import { App, MissingToken } from './app';
import { BridgeClient, takeTokenFromLocation } from './bridge/client';
import './styles.css';

const token = takeTokenFromLocation(window.location, window.history);
const root = document.getElementById('root')!;
if (token) render(<App client={new BridgeClient({ token })} />, root);
else render(<MissingToken />, root);
