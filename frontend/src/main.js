import { createCloud } from '@cloud';
import { start } from './app.js';
import './style.css';

start(document.getElementById('app'), createCloud);
